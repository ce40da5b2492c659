#pragma once
// Running velk as an ordinary account when the tests run as root, as root
// reads and writes whatever it likes: a child started through setpriv as
// 65534:65534 with no other groups, and the folders it needs given to it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr uid_t kOtherAccount = 65534;
inline constexpr gid_t kOtherGroup = 65534;

// Whether a child can be made to run as kOtherAccount (the tests run as root).
// When it cannot and the environment variable CI is set, the test fails: a
// check that needs another account never passes by not running there.
bool CanRunAsOtherAccount();

// The words to put before a command so that it runs as kOtherAccount (none
// when the tests do not run as root: the child is an ordinary account already).
std::vector<std::string> AsOtherAccount();

// Gives the folder and everything under it to kOtherAccount, when root.
void GiveToOtherAccount(const std::filesystem::path& folder);

// While it lives, this process acts as kOtherAccount (its effective user and
// group, when root): the sockets it makes meanwhile are that account's, as a
// service run as that account lets in only its own account's connections.
class ActingAsOtherAccount {
public:
    ActingAsOtherAccount();
    ~ActingAsOtherAccount();
    ActingAsOtherAccount(const ActingAsOtherAccount&) = delete;
    ActingAsOtherAccount& operator=(const ActingAsOtherAccount&) = delete;

private:
    bool switched_ = false;
};

}  // namespace testing_support
