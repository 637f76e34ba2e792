#pragma once

#include <string>
#include <vector>

namespace tarnwick::test {

// Watches one folder for anything written in it: a file opened for writing
// and closed, changed, made, removed, renamed or its attributes set (an
// unnamed temporary file counts too, named "#<inode>" by the kernel). Reads
// what came so far without waiting.
class FolderWrites {
public:
    explicit FolderWrites(const std::string& folder);
    ~FolderWrites();
    FolderWrites(const FolderWrites&) = delete;
    FolderWrites& operator=(const FolderWrites&) = delete;

    bool watching() const { return watch_ >= 0; }

    // "<kind> <name>" of each event since the last call, in order.
    std::vector<std::string> take();

private:
    int fd_ = -1;
    int watch_ = -1;
};

}  // namespace tarnwick::test
