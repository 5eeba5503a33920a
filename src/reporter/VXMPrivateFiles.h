#pragma once
// The reporter's files hold registers, stacks, log lines and the identity
// of the user of an application that holds folder keys: every file it makes
// is the user's alone, whatever the umask.

#include <sys/types.h>

#include <string>

inline constexpr mode_t VXMPrivateFileMode = 0600;
inline constexpr mode_t VXMPrivateDirectoryMode = 0700;

// Creates `path` and each missing folder above it 0700; an existing `path`
// is made 0700 too. False (errno set) when it could not be made.
bool VXMCreatePrivateDirectory(const std::string& path);

// Makes `root` and everything below it private, as older versions did not:
// folders 0700, regular files 0600. Links are not followed, other kinds of
// file are left alone, and what cannot be changed is skipped.
void VXMMakeTreePrivate(const std::string& root);
