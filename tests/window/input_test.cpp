// The widgets and screens answering real X input: pointer moves, left-button presses and keys sent to the window
// with xdotool, read by the window in the frames that follow.
#include <gtest/gtest.h>

#include <string>

#include "canvas.hpp"
#include "session.hpp"

namespace window {
namespace {

using windowtest::Picture;

constexpr Rectangle playRect{510, 326, 170, 52};
constexpr Rectangle retryRect{140, 332, 150, 46};
constexpr Rectangle quitRect{306, 332, 120, 46};
constexpr Rectangle boxRect{140, 352, 22, 22};

Status ready() {
  return Status{.Stage = Ready, .Done = 0, .Total = 0, .Version = "1.4.2", .Note = ""};
}

class Input : public testing::Test {
 public:
  void SetUp() override {
    s = &windowtest::session();
    canvas = &s->canvas();
    s->pointerTo(5, 5);  // over nothing
    release();
    canvas->reset(false);
  }
  void TearDown() override { release(); }

  // Lets go of the button and waits until the window has seen it.
  void release() {
    s->release();
    canvas->until([] { return !IsMouseButtonDown(MOUSE_BUTTON_LEFT); });
  }

  // Presses the button where the pointer is and waits, drawing empty frames, until the window has seen it: the
  // next frame is the one in which the button went down.
  void press() {
    s->press();
    ASSERT_TRUE(canvas->until([] { return IsMouseButtonDown(MOUSE_BUTTON_LEFT); })) << "the press never arrived";
  }

  // Frames of draw, counting its clicks.
  int frames(int n, const std::function<bool()>& draw) {
    int clicks = 0;
    for (int i = 0; i < n; i++) canvas->shoot([&] { clicks += draw(); });
    return clicks;
  }

  windowtest::Session* s = nullptr;
  windowtest::Canvas* canvas = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// Buttons

TEST_F(Input, ButtonCountsThePressOnceEvenWhenHeldOrLeft) {
  const auto play = [&] { return canvas->d().button(playRect, "Play", true); };
  s->pointerTo(595, 352);
  EXPECT_EQ(frames(3, play), 0) << "hovering alone is no click";
  press();
  EXPECT_EQ(frames(1, play), 1) << "a press counts at once, in the frame in which it went down";
  EXPECT_EQ(frames(8, play), 0) << "holding the button down is not another click";
  s->pointerTo(5, 5);
  release();
  EXPECT_EQ(frames(3, play), 0) << "leaving before the release takes nothing back and adds nothing";
}

TEST_F(Input, ButtonIgnoresAPressThatBeganOutside) {
  const auto play = [&] { return canvas->d().button(playRect, "Play", true); };
  s->pointerTo(500, 352);  // 10 px left of the button
  press();
  EXPECT_EQ(frames(2, play), 0);
  s->pointerTo(595, 352);
  EXPECT_EQ(frames(3, play), 0);
  release();
  EXPECT_EQ(frames(3, play), 0) << "a release inside is no click";
}

TEST_F(Input, ButtonEdgesFollowThePointInRectangleRule) {
  // Inside means left <= x < left + width and top <= y < top + height.
  struct Case {
    int x, y;
    bool clicks;
  };
  const Case cases[] = {{510, 326, true},  {679, 377, true},  {680, 352, false},
                        {595, 378, false}, {509, 352, false}, {595, 325, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    const auto play = [&] { return canvas->d().button(playRect, "Play", true); };
    s->pointerTo(c.x, c.y);
    press();
    EXPECT_EQ(frames(3, play), c.clicks ? 1 : 0);
    release();
  }
}

TEST_F(Input, HoveredButtonsDrawTheBrighterBandAndAGoldOutline) {
  struct Case {
    const char* name;
    Rectangle r;
    bool primary;
    Color band, hoveredBand;
  };
  const Case cases[] = {
      {"primary", retryRect, true, {226, 182, 90, 255}, {246, 198, 102, 255}},
      {"secondary", quitRect, false, {70, 55, 40, 255}, {90, 71, 52, 255}},
  };
  const Status failed{Failed, 0, 0, "", "Something went wrong."};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int x = static_cast<int>(c.r.x), y = static_cast<int>(c.r.y);
    const int midY = y + static_cast<int>(c.r.height) / 2;
    s->pointerTo(5, 5);
    const Picture plain = canvas->screen(failed, 1);
    EXPECT_PRED3(windowtest::near, plain.at(x + 6, y + 6), c.band, 3);
    EXPECT_PRED3(windowtest::near, plain.at(x, midY), lineColor, 40) << windowtest::str(plain.at(x, midY));

    s->pointerTo(x + 4, midY + 12);  // over the body, below the band
    action a = actionQuit;
    const Picture hovered = canvas->screen(failed, 1, &a);
    EXPECT_EQ(a, actionNone) << "hovering is no click";
    EXPECT_PRED3(windowtest::near, hovered.at(x + 6, y + 6), c.hoveredBand, 3)
        << windowtest::str(hovered.at(x + 6, y + 6));
    EXPECT_PRED3(windowtest::near, hovered.at(x, midY), accentColor, 40) << windowtest::str(hovered.at(x, midY));
    // Only the band brightens; the body keeps its colour.
    EXPECT_EQ(windowtest::str(hovered.at(x + 6, y + static_cast<int>(c.r.height) - 6)),
              windowtest::str(plain.at(x + 6, y + static_cast<int>(c.r.height) - 6)));
    windowtest::keep(hovered, std::string("hover-") + c.name);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The checkbox

TEST_F(Input, CheckboxHitAreaCoversTheLabelAndFourPixelsAboveAndBelow) {
  const float lw = MeasureTextEx(canvas->d().body, "Start automatically", 18, 0.5f).x;
  const int right = static_cast<int>(140 + 22 + 12 + lw);  // first column outside
  struct Case {
    const char* where;
    int x, y;
    bool toggles;
  };
  const Case cases[] = {
      {"box", 151, 363, true},
      {"label text", 174 + static_cast<int>(lw / 2), 362, true},
      {"gap between box and label", 168, 363, true},
      {"last column of the label", right - 1, 363, true},
      {"right of the label", right + 1, 363, false},
      {"3 px above the box", 151, 349, true},
      {"4 px above: the area's top edge", 151, 348, true},
      {"5 px above", 151, 347, false},
      {"3 px below the box", 151, 377, true},
      {"4 px below the box's bottom edge", 151, 378, false},
      {"left of the box", 139, 363, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    bool flag = false;
    const auto box = [&] { return canvas->d().checkbox(boxRect, "Start automatically", flag); };
    s->pointerTo(c.x, c.y);
    press();
    EXPECT_EQ(frames(3, box), c.toggles ? 1 : 0);
    EXPECT_EQ(flag, c.toggles);
    release();
  }
}

TEST_F(Input, CheckboxFrameOfTheClickStillShowsTheOldState) {
  bool flag = false;
  s->pointerTo(151, 349);  // hovered, above the tick's lines
  const auto box = [&] { return canvas->d().checkbox(boxRect, "Start automatically", flag); };
  const Picture before = canvas->shoot([&] { box(); });
  EXPECT_PRED3(windowtest::near, before.at(140, 363), accentColor, 40) << "hovered: gold outline";
  EXPECT_LT(before.at(149, 368).r + 0, 40) << "no tick";

  press();
  bool clicked = false;
  const Picture clickFrame = canvas->shoot([&] { clicked = box(); });
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(flag);
  EXPECT_LT(clickFrame.at(149, 368).r + 0, 40) << "the click frame shows the old state";
  const Picture next = canvas->shoot([&] { box(); });
  EXPECT_PRED3(windowtest::near, next.at(149, 368), accentColor, 40) << "the next frame shows the tick";
  release();

  // Ticked and not hovered: the outline stays gold.
  s->pointerTo(5, 5);
  const Picture ticked = canvas->shoot([&] { box(); });
  EXPECT_PRED3(windowtest::near, ticked.at(140, 363), accentColor, 40);
  EXPECT_PRED3(windowtest::near, ticked.at(149, 368), accentColor, 40);
  windowtest::keep(ticked, "checkbox-ticked");
}

// ---------------------------------------------------------------------------------------------------------------
// The Ready screen's countdown and the keys

// The Play button's face as the widget draws it with label, over the same backdrop.
Picture playButton(windowtest::Canvas& c, const char* label, float t) {
  return c.shoot([&] {
    drawer copy = c.d();
    copy.frame(Status{.Stage = static_cast<Stage>(9), .Done = 0, .Total = 0, .Version = "", .Note = ""}, t);
    copy.button(playRect, label, true);
  });
}
constexpr windowtest::Region playFace{514, 330, 676, 374};

// Presses the button over the checkbox and draws the frame in which it goes down, a Ready frame at time t.
action clickCheckboxAt(Input& test, windowtest::Canvas& c, float t) {
  test.press();
  action a = actionQuit;
  c.shoot([&] { a = c.d().frame(ready(), t); });
  return a;
}

TEST_F(Input, UntickingStopsTheCountAndTickingRestartsItFromTheClick) {
  canvas->reset(true);
  action a = actionQuit;
  canvas->screen(ready(), 10, &a);
  EXPECT_EQ(a, actionNone);

  s->pointerTo(180, 363);  // on the label
  EXPECT_EQ(clickCheckboxAt(*this, *canvas, 11), actionNone);
  EXPECT_FALSE(canvas->d().autostart);
  EXPECT_EQ(canvas->d().since, 11);
  release();
  s->pointerTo(5, 5);
  for (const float t : {12.0f, 14.0f, 40.0f}) {
    const Picture p = canvas->screen(ready(), t, &a);
    EXPECT_EQ(a, actionNone) << "nothing starts on its own, t " << t;
    EXPECT_EQ(windowtest::difference(p, playButton(*canvas, "Play", t), playFace), 0) << "no count, t " << t;
  }

  s->pointerTo(151, 363);
  EXPECT_EQ(clickCheckboxAt(*this, *canvas, 50), actionNone);
  EXPECT_TRUE(canvas->d().autostart);
  EXPECT_EQ(canvas->d().since, 50);
  release();
  s->pointerTo(5, 5);
  const Picture three = canvas->screen(ready(), 50, &a);
  EXPECT_EQ(a, actionNone);
  EXPECT_EQ(windowtest::difference(three, playButton(*canvas, "Play (3)", 50), playFace), 0);
  canvas->screen(ready(), 52.9f, &a);
  EXPECT_EQ(a, actionNone);
  const Picture zero = canvas->screen(ready(), 53, &a);
  EXPECT_EQ(a, actionPlay);
  EXPECT_EQ(windowtest::difference(zero, playButton(*canvas, "Play (0)", 53), playFace), 0);
}

// Puts key down and, once the window has seen it, draws the frame in which it went down, of st; returns that
// frame's action.
action keyOn(windowtest::Canvas& c, windowtest::Session& s, int code, const char* name, const Status& st) {
  s.keyDown(name);
  const bool seen = c.until([&] { return IsKeyDown(code); });
  action a = actionQuit;
  bool pressed = false;
  c.shoot([&] {
    pressed = IsKeyPressed(code);
    a = c.d().frame(st, 1);
  });
  s.keyUp(name);
  c.until([&] { return !IsKeyDown(code); });
  EXPECT_TRUE(seen && pressed) << name << " never reached the window";
  return a;
}

TEST_F(Input, EnterPlaysOnlyOnTheReadyScreen) {
  s->pointerTo(300, 200);
  struct Case {
    Stage stage;
    action want;
  };
  const Case cases[] = {{Checking, actionNone}, {Downloading, actionNone}, {Installing, actionNone},
                        {Ready, actionPlay},    {Failed, actionNone},      {static_cast<Stage>(8), actionNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stage " << c.stage);
    canvas->reset(false);
    EXPECT_EQ(keyOn(*canvas, *s, KEY_ENTER, "Return",
                    Status{.Stage = c.stage, .Done = 1, .Total = 2, .Version = "1", .Note = "note"}),
              c.want);
  }
}

TEST_F(Input, EscapeDoesNothing) {
  s->pointerTo(300, 200);
  for (const Stage stage : {Checking, Ready, Failed}) {
    SCOPED_TRACE(testing::Message() << "stage " << stage);
    canvas->reset(false);
    EXPECT_EQ(keyOn(*canvas, *s, KEY_ESCAPE, "Escape",
                    Status{.Stage = stage, .Done = 0, .Total = 0, .Version = "1", .Note = "note"}),
              actionNone);
  }
}

TEST_F(Input, PlayClickAndEnterInOneFrameGiveOnePlay) {
  s->pointerTo(595, 352);
  // No frame is drawn between the two, so both reach the window in the same poll.
  s->press();
  s->keyDown("Return");
  ASSERT_TRUE(canvas->until([] { return IsMouseButtonDown(MOUSE_BUTTON_LEFT) && IsKeyDown(KEY_ENTER); }));
  bool both = false;
  action a = actionNone;
  canvas->shoot([&] {
    both = IsMouseButtonPressed(MOUSE_BUTTON_LEFT) && IsKeyPressed(KEY_ENTER);
    a = canvas->d().frame(ready(), 1);
  });
  ASSERT_TRUE(both) << "the press and the key came apart";
  EXPECT_EQ(a, actionPlay);
  int plays = 0;
  for (int i = 0; i < 5; i++) canvas->shoot([&] { plays += canvas->d().frame(ready(), 1) == actionPlay; });
  EXPECT_EQ(plays, 0) << "held down, neither counts again";
  s->keyUp("Return");
}

// ---------------------------------------------------------------------------------------------------------------
// The Failed screen's buttons

TEST_F(Input, FailedScreenButtonsGiveRetryAndQuit) {
  const Status failed{Failed, 0, 0, "", "Could not reach the website."};
  struct Case {
    int x, y;
    action want;
  };
  const Case cases[] = {{215, 355, actionRetry}, {366, 355, actionQuit}, {298, 355, actionNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    s->pointerTo(c.x, c.y);
    press();
    action a = actionQuit;
    canvas->shoot([&] { a = canvas->d().frame(failed, 1); });
    EXPECT_EQ(a, c.want);
    release();
  }
}

}  // namespace
}  // namespace window
