#pragma once
// Owns one open directory stream; closes it when destroyed.
#include <dirent.h>

#include <memory>

namespace tavlink {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace tavlink
