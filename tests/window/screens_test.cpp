// The launcher's screens drawn in a real window for chosen statuses and clock values, read back pixel by pixel.
// Samples are taken away from anti-aliased edges; text is judged by where its ink lies and which palette colour it
// blends towards.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "canvas.hpp"
#include "session.hpp"

namespace window {
namespace {

using windowtest::Picture;
using windowtest::Region;

constexpr std::int64_t MiB = 1048576;
constexpr int barMiddle = 314;  // the bar's centre line: y 306 to 322
constexpr int panelBgX = 125;   // panel fill left of the content column, beside every text row

Status status(Stage stage, std::string version = "", std::string note = "", std::int64_t done = 0,
              std::int64_t total = 0) {
  return Status{.Stage = stage, .Done = done, .Total = total, .Version = std::move(version), .Note = std::move(note)};
}

class Screens : public testing::Test {
 protected:
  void SetUp() override {
    canvas = &windowtest::session().canvas();
    windowtest::session().pointerTo(5, 5);  // over nothing
    canvas->reset(false);
  }

  // Checks that text s was drawn at (x, y) in the body font at size, in colour: where its ink starts and ends
  // (which also tells the size and the string's length), and which palette colour it blends towards.
  void expectText(const Picture& p, const std::string& s, float x, float y, float size, Color colour) {
    SCOPED_TRACE("text \"" + s + "\"");
    const float w = MeasureTextEx(canvas->d().body, s.c_str(), size, 0.5f).x;
    // Ink ends with the last visible character.
    const std::string inked = s.substr(0, s.find_last_not_of(' ') + 1);
    const float inkW = MeasureTextEx(canvas->d().body, inked.c_str(), size, 0.5f).x;
    const Region area{static_cast<int>(x) - 3, static_cast<int>(y) - 1, static_cast<int>(x + w) + 4,
                      static_cast<int>(y + size) + 2};
    const Region box = windowtest::inkBox(p, area, panelBgX);
    ASSERT_LT(box.x0, box.x1) << "no text found";
    EXPECT_NEAR(box.x0, x + 1.5, 2.5);
    EXPECT_NEAR(box.x1, x + inkW - 1, 3.5);
    EXPECT_GE(box.y0, y);
    EXPECT_LE(box.y1, y + size + 1);
    EXPECT_EQ(windowtest::str(windowtest::inkColour(p, area, panelBgX, windowtest::textColours())),
              windowtest::str(colour));
  }

  // The bar's fill reaches x within a pixel: in fill colour left of it, not right of it.
  void expectFillTo(const Picture& p, float end, Color fill) {
    SCOPED_TRACE("fill to x " + std::to_string(end));
    EXPECT_PRED3(windowtest::near, p.at(static_cast<int>(end) - 2, barMiddle), fill, 3)
        << windowtest::str(p.at(static_cast<int>(end) - 2, barMiddle));
    if (end + 2 < 680) {
      EXPECT_FALSE(windowtest::near(p.at(static_cast<int>(end) + 2, barMiddle), fill, 60))
          << windowtest::str(p.at(static_cast<int>(end) + 2, barMiddle));
    }
  }

  void expectNoFill(const Picture& p) {
    for (int x : {144, 148, 152, 300, 600}) {
      const Color c = p.at(x, barMiddle);
      EXPECT_LT(std::max({c.r, c.g, c.b}), 40) << "x " << x << " " << windowtest::str(c);
    }
  }

  windowtest::Canvas* canvas = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// The layer common to every stage

class CommonLayer : public Screens, public testing::WithParamInterface<std::int64_t> {};

TEST_P(CommonLayer, HasBackdropHeadingOrnamentSubtitleAndPanel) {
  action a = actionQuit;
  const Picture p = canvas->screen(status(static_cast<Stage>(GetParam()), "1.4.2", "a note"), 0.6f, &a);
  EXPECT_EQ(a, actionNone);  // no input, and on the Ready screen the countdown is off

  // Beyond the dark glow's reach the window is the plain background.
  EXPECT_PRED3(windowtest::near, p.at(0, 0), bgColor, 1) << windowtest::str(p.at(0, 0));
  EXPECT_PRED3(windowtest::near, p.at(819, 0), bgColor, 1) << windowtest::str(p.at(819, 0));

  // The heading: large accent-gold capitals from y 70, centred on the window.
  const Region heading = windowtest::colourBox(p, {0, 60, 820, 150}, accentColor, 24);
  ASSERT_LT(heading.x0, heading.x1);
  EXPECT_NEAR((heading.x0 + heading.x1) / 2.0, 410, 4);
  EXPECT_GT(heading.x1 - heading.x0, 330);  // nine capitals at 72 px
  EXPECT_GE(heading.y0, 70);
  EXPECT_LE(heading.y1, 142);

  // The ornament: two rules with a break, and an axis-aligned square in it.
  const auto lit = [&](int x) { return std::max(p.at(x, 159).r, p.at(x, 160).r) > 150; };
  for (int x : {212, 300, 397, 423, 520, 607}) EXPECT_TRUE(lit(x)) << "the rule at x " << x;
  for (int x : {207, 402, 418, 613}) EXPECT_FALSE(lit(x)) << "no rule at x " << x;
  EXPECT_PRED3(windowtest::near, p.at(410, 160), borderColor, 3);
  EXPECT_PRED3(windowtest::near, p.at(413, 156), borderColor, 3) << "a square's corner, outside a diamond";
  EXPECT_PRED3(windowtest::near, p.at(406, 163), borderColor, 3) << "a square's corner, outside a diamond";

  // The subtitle, muted and centred under the ornament.
  const Region sub = windowtest::inkBox(p, {340, 170, 480, 196}, 340);
  ASSERT_LT(sub.x0, sub.x1);
  EXPECT_NEAR((sub.x0 + sub.x1) / 2.0, 410, 3);
  EXPECT_GE(sub.y0, 172);
  EXPECT_EQ(windowtest::str(windowtest::inkColour(p, {340, 170, 480, 196}, 340, windowtest::textColours())),
            windowtest::str(mutedColor));

  // The panel, x 110 to 710 and y 230 to 400: gold outer stroke, a gap of fill, the darker inner stroke.
  for (const int y : {250, 315, 380}) {
    EXPECT_PRED3(windowtest::near, p.at(110, y), borderColor, 3) << "y " << y;
    EXPECT_PRED3(windowtest::near, p.at(111, y), borderColor, 3) << "y " << y;
    EXPECT_PRED3(windowtest::near, p.at(114, y), lineColor, 3) << "y " << y;
    EXPECT_PRED3(windowtest::near, p.at(709, y), borderColor, 3) << "y " << y;
    EXPECT_PRED3(windowtest::near, p.at(705, y), lineColor, 3) << "y " << y;
    EXPECT_PRED3(windowtest::near, p.at(panelBgX, y), panelColor, 8) << windowtest::str(p.at(panelBgX, y));
  }
  for (const int x : {200, 410, 600}) {
    EXPECT_PRED3(windowtest::near, p.at(x, 230), borderColor, 3) << "x " << x;
    EXPECT_PRED3(windowtest::near, p.at(x, 399), borderColor, 3) << "x " << x;
    EXPECT_PRED3(windowtest::near, p.at(x, 234), lineColor, 3) << "x " << x;
    // The drop shadow, 5 px below: darker than the backdrop just beneath it.
    EXPECT_LT(p.at(x, 403).r + 4, p.at(x, 407).r) << "x " << x;
  }
  EXPECT_LT(p.at(711, 300).r + 0, p.at(716, 300).r + 0) << "the shadow, 3 px to the right";
  EXPECT_PRED3(windowtest::near, p.at(111, 231), bgColor, 40) << "rounded corner: outside the panel";

  std::string name = "stage-" + std::to_string(GetParam());
  if (GetParam() < 0) name = "stage-minus" + std::to_string(-GetParam());
  windowtest::keep(p, name);
}

INSTANTIATE_TEST_SUITE_P(EveryStage, CommonLayer, testing::Values(0, 1, 2, 3, 4, 5, 7, -1));

TEST_F(Screens, UnknownStageLeavesThePanelEmpty) {
  for (const std::int64_t stage : {5, 99, -1}) {
    action a = actionQuit;
    const Picture p = canvas->screen(status(static_cast<Stage>(stage), "1.4.2", "note"), 1, &a);
    EXPECT_EQ(a, actionNone) << stage;
    EXPECT_LT(windowtest::sharpest(p, {118, 238, 702, 392}), 6) << stage;
  }
  // A known stage's content does show up in the same measure.
  const Picture p = canvas->screen(status(Checking), 1);
  EXPECT_GT(windowtest::sharpest(p, {118, 238, 702, 392}), 60);
}

// ---------------------------------------------------------------------------------------------------------------
// The five screens

TEST_F(Screens, CheckingPulsesTheBarWithoutAFraction) {
  // At t 0 the pulse is one half: 0.15 + 0.85 * 0.5 of 540 px; at 3 pi / 5 it is 0: 15 per cent.
  const Picture mid = canvas->screen(Status{}, 0);
  expectText(mid, "Looking for a new version...", 140, 256, 22, textColor);
  expectFillTo(mid, 140 + 540 * 0.575f, accentColor);
  windowtest::keep(mid, "checking");

  const Picture low = canvas->screen(Status{}, static_cast<float>(3 * std::numbers::pi / 5));
  expectFillTo(low, 140 + 540 * 0.15f, accentColor);
  const Picture high = canvas->screen(Status{}, static_cast<float>(std::numbers::pi / 5));
  EXPECT_PRED3(windowtest::near, high.at(676, barMiddle), accentColor, 3);
  // Nothing but the heading line and the bar.
  EXPECT_LT(windowtest::sharpest(mid, {118, 326, 702, 392}), 6);
}

TEST_F(Screens, DownloadingShowsTheFractionAndTheFigures) {
  const Picture p = canvas->screen(status(Downloading, "1.4.2", "", 5 * MiB, 10 * MiB), 2);
  expectText(p, "Downloading version 1.4.2", 140, 256, 22, textColor);
  expectText(p, "50%   5.0 of 10.0 MB", 140, 334, 17, mutedColor);
  expectFillTo(p, 410, accentColor);
  windowtest::keep(p, "downloading");
}

TEST_F(Screens, BarFillFollowsTheFraction) {
  struct Case {
    std::int64_t done, total;
    float end;  // negative: no fill
  };
  const Case cases[] = {
      {0, 100, -1},
      {1, 100, -1},              // 0.01 is not more than 0.01
      {101, 10000, 156},         // 0.0101: a circle as wide as the bar is high, not 5.45 px
      {5 * MiB, 10 * MiB, 410},  // half of 540
      {17, 10, 680},             // 1.7: full
      {4 * MiB, 0, -1},          // no total: empty, and no division
      {-5, 10, -1},              // negative: empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
    const Picture p = canvas->screen(status(Downloading, "2", "", c.done, c.total), 2);
    if (c.end < 0) {
      expectNoFill(p);
    } else {
      expectFillTo(p, c.end, accentColor);
      EXPECT_PRED3(windowtest::near, p.at(148, barMiddle), accentColor, 3);
    }
  }
  // The small fraction is round: its top-left corner stays track-dark.
  const Picture dot = canvas->screen(status(Downloading, "2", "", 101, 10000), 2);
  EXPECT_PRED3(windowtest::near, dot.at(148, 310), accentColor, 3);
  EXPECT_LT(dot.at(141, 307).g + 0, 120) << windowtest::str(dot.at(141, 307));
}

TEST_F(Screens, DownloadingWithoutATotalShowsZeroPercent) {
  const Picture p = canvas->screen(status(Downloading, "3.0", "", 0, 0), 2);
  expectText(p, "0%   0.0 of 0.0 MB", 140, 334, 17, mutedColor);
  expectNoFill(p);
  const Picture later = canvas->screen(status(Downloading, "3.0", "", 3 * MiB, 0), 2);
  expectText(later, "0%   3.0 of 0.0 MB", 140, 334, 17, mutedColor);
  expectNoFill(later);
}

TEST_F(Screens, InstallingFillsTheBarInGreen) {
  const Picture p = canvas->screen(status(Installing, "1.4.2"), 2);
  expectText(p, "Installing version 1.4.2", 140, 256, 22, textColor);
  for (int x : {146, 300, 500, 674}) {
    EXPECT_PRED3(windowtest::near, p.at(x, barMiddle), okColor, 3) << "x " << x;
  }
  EXPECT_LT(windowtest::sharpest(p, {118, 326, 702, 392}), 6);
  windowtest::keep(p, "installing");
}

TEST_F(Screens, ReadyShowsVersionCheckboxAndPlay) {
  action a = actionQuit;
  const Picture p = canvas->screen(status(Ready, "1.4.2"), 2, &a);
  EXPECT_EQ(a, actionNone);
  expectText(p, "Ready to ride out", 140, 256, 22, textColor);
  expectText(p, "Version 1.4.2", 140, 288, 17, mutedColor);
  EXPECT_LT(windowtest::sharpest(p, {130, 309, 500, 330}), 6) << "no note without one";
  expectText(p, "Start automatically", 174, 353, 18, textColor);

  // The checkbox: a dark box with a plain outline and no tick.
  EXPECT_PRED3(windowtest::near, p.at(140, 363), lineColor, 3);
  EXPECT_LT(p.at(149, 368).r + 0, 40);
  EXPECT_LT(p.at(144, 356).r + 0, 40);

  // The Play button, 510 to 680 and 326 to 378: its top band, its body, its plain outline.
  const Color band{226, 182, 90, 255}, body{160, 114, 44, 255};
  EXPECT_PRED3(windowtest::near, p.at(516, 332), band, 3);
  EXPECT_PRED3(windowtest::near, p.at(674, 350), band, 3);
  EXPECT_PRED3(windowtest::near, p.at(516, 372), body, 3);
  EXPECT_PRED3(windowtest::near, p.at(674, 372), body, 3);
  EXPECT_PRED3(windowtest::near, p.at(510, 352), lineColor, 40);
  const Region label = windowtest::inkBox(p, {520, 330, 670, 376}, 520);
  ASSERT_LT(label.x0, label.x1);
  EXPECT_NEAR((label.x0 + label.x1) / 2.0, 595, 3);
  EXPECT_GE(label.y0, 339);
  windowtest::keep(p, "ready");
}

TEST_F(Screens, ReadyShowsTheNoteOnlyWhenThereIsOne) {
  const std::string note = "Could not reach the website; playing the installed version";
  const Picture p = canvas->screen(status(Ready, "1.4.2", note), 2);
  expectText(p, note, 140, 312, 16, accentColor);
  windowtest::keep(p, "ready-note");
}

TEST_F(Screens, FailedOffersTryAgainAndQuit) {
  const std::string note = "Check your internet connection and try again.";
  action a = actionQuit;
  const Picture p = canvas->screen(status(Failed, "", note), 2, &a);
  EXPECT_EQ(a, actionNone);
  expectText(p, "Could not install the game", 140, 256, 22, errorColor);
  expectText(p, note, 140, 290, 16, mutedColor);

  struct Button {
    int x0, x1;
    Color band, body, label;
    int centre;
  };
  const Button buttons[] = {
      {140, 290, {226, 182, 90, 255}, {160, 114, 44, 255}, inkColor, 215},
      {306, 426, {70, 55, 40, 255}, {42, 33, 25, 255}, textColor, 366},
  };
  for (const auto& b : buttons) {
    SCOPED_TRACE(testing::Message() << "button at x " << b.x0);
    EXPECT_PRED3(windowtest::near, p.at(b.x0 + 6, 338), b.band, 3) << windowtest::str(p.at(b.x0 + 6, 338));
    EXPECT_PRED3(windowtest::near, p.at(b.x1 - 6, 338), b.band, 3);
    EXPECT_PRED3(windowtest::near, p.at(b.x0 + 6, 372), b.body, 3) << windowtest::str(p.at(b.x0 + 6, 372));
    EXPECT_PRED3(windowtest::near, p.at(b.x1 - 6, 372), b.body, 3);
    // The label, centred; the band's and the body's colours change by row, so each row is judged against the
    // button's own colour at its left.
    const Region area{b.x0 + 10, 336, b.x1 - 10, 376};
    const Region label = windowtest::inkBox(p, area, b.x0 + 10);
    ASSERT_LT(label.x0, label.x1);
    EXPECT_NEAR((label.x0 + label.x1) / 2.0, b.centre, 3);
    EXPECT_GE(label.y0, 332 + 23 - 13);
    EXPECT_EQ(windowtest::str(windowtest::inkColour(p, area, b.x0 + 10, {inkColor, textColor})),
              windowtest::str(b.label));
  }
  // Between the buttons, the panel.
  EXPECT_PRED3(windowtest::near, p.at(298, 355), panelColor, 8) << windowtest::str(p.at(298, 355));
  windowtest::keep(p, "failed");
}

TEST_F(Screens, FailedDrawsAnEmptyNoteAsNothing) {
  const Picture p = canvas->screen(status(Failed), 2);
  EXPECT_LT(windowtest::sharpest(p, {130, 288, 700, 328}), 6);
}

TEST_F(Screens, VersionTextsStayWhenTheVersionIsEmpty) {
  const Picture p = canvas->screen(status(Installing, ""), 2);
  expectText(p, "Installing version ", 140, 256, 22, textColor);
}

// ---------------------------------------------------------------------------------------------------------------
// The countdown, on the frame clock

// The Play button's face as the widget draws it with label, over the same backdrop.
Picture playButton(windowtest::Canvas& c, const char* label, float t) {
  return c.shoot([&] {
    drawer copy = c.d();
    copy.frame(status(static_cast<Stage>(9)), t);
    copy.button({510, 326, 170, 52}, label, true);
  });
}

constexpr Region playFace{514, 330, 676, 374};

TEST_F(Screens, CountdownRunsThreeSecondsFromTheFirstReadyFrame) {
  canvas->reset(true);
  action a = actionQuit;
  // Earlier stages do not start it.
  canvas->screen(status(Checking), 4, &a);
  canvas->screen(status(Installing, "1"), 9, &a);
  EXPECT_LT(canvas->d().since, 0);

  const Picture first = canvas->screen(status(Ready, "1"), 10, &a);
  windowtest::keep(first, "ready-countdown-3");
  EXPECT_EQ(a, actionNone);
  EXPECT_EQ(canvas->d().since, 10);
  EXPECT_EQ(windowtest::difference(first, playButton(*canvas, "Play (3)", 10), playFace), 0);
  EXPECT_GT(windowtest::difference(first, playButton(*canvas, "Play (2)", 10), playFace), 60);

  struct Tick {
    float t;
    const char* label;
    action want;
  };
  const Tick ticks[] = {
      {11, "Play (2)", actionNone}, {12.5f, "Play (1)", actionNone}, {12.999f, "Play (1)", actionNone},
      {13, "Play (0)", actionPlay}, {15, "Play (0)", actionPlay},
  };
  for (const auto& tick : ticks) {
    SCOPED_TRACE(testing::Message() << "t " << tick.t);
    const Picture p = canvas->screen(status(Ready, "1"), tick.t, &a);
    EXPECT_EQ(a, tick.want);
    EXPECT_EQ(windowtest::difference(p, playButton(*canvas, tick.label, tick.t), playFace), 0);
  }
  EXPECT_EQ(canvas->d().since, 10) << "the count is not restarted by later frames";
}

TEST_F(Screens, WithoutAutostartNothingStartsOnItsOwn) {
  action a = actionQuit;
  for (const float t : {1.0f, 4.0f, 30.0f, 600.0f}) {
    const Picture p = canvas->screen(status(Ready, "1"), t, &a);
    EXPECT_EQ(a, actionNone) << t;
    EXPECT_EQ(windowtest::difference(p, playButton(*canvas, "Play", t), playFace), 0) << t;
  }
}

TEST_F(Screens, ReadyAfterOtherStagesCountsFromItsOwnFirstFrame) {
  canvas->reset(true);
  action a = actionQuit;
  canvas->screen(status(Downloading, "2", "", 1, 2), 50, &a);
  canvas->screen(status(Ready, "2"), 100, &a);
  EXPECT_EQ(a, actionNone);
  canvas->screen(status(Ready, "2"), 102.9f, &a);
  EXPECT_EQ(a, actionNone);
  canvas->screen(status(Ready, "2"), 103, &a);
  EXPECT_EQ(a, actionPlay);
}

}  // namespace
}  // namespace window
