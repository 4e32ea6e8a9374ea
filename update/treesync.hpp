// Making a new game tree durable before the swap publishes it. Two ways, chosen per install by the file system of
// the home (README: "What each sync buys"):
// - per file: each file is synced by the thread that finished it, as it is finished (so syncing overlaps the rest of
//   the unpacking), and every folder of the tree is synced once the tree is complete. The one way on Apple, on
//   Linux file systems that syncfs(2) does not reach (FUSE: sshfs and the like), and everywhere when the build sets
//   RAVELMOOR_SYNC_PER_FILE;
// - whole file system: each file's writing out started (not waited for) as it is finished, so that the disk works
//   while the rest is unpacked, then one syncfs(2) of the home's file system (Linux), which writes out what is left
//   of every file and folder and waits for all of it.
// Internal to the update package.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace update {

// True when files of a tree made below home must be synced one by one as they are finished. A home that does not
// exist yet is judged by the folder it will be made in.
bool syncsPerFile(const std::string& home);

// What the thread that finished a file of the new tree (its fd still open) does with it: on the per-file way syncs
// it, else starts its writing out (sync_file_range on Linux), a hint that makes nothing durable by itself: syncTree
// still does. 0 or the errno value of the sync.
int finishFile(int fd, bool syncEach);

// While a big file of the new tree is written: starts writing out its bytes [from, from + length) already written,
// the same hint, so that the sync after it has less left to wait for.
void startWriting(int fd, std::uint64_t from, std::uint64_t length);

// Makes the tree at root durable, files and folders, before it is renamed into place: on the per-file way its
// folders (its files were synced as they were finished), else one syncfs. Errors: "open PATH: ERR",
// "sync PATH: ERR".
common::MaybeError syncTree(const std::string& home, const std::string& root);

}  // namespace update
