// Stands in for pkexec in tests: installed set-user-ID root by the test, it runs the program
// given as root, with a clean environment but for PKEXEC_UID, without asking anyone, as pkexec
// does once the administrator has typed the password.

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "standin pkexec: an absolute program path is needed\n");
        return 127;
    }
    // Like pkexec, it tells the program whom it runs for.
    char caller[32];
    std::snprintf(caller, sizeof caller, "PKEXEC_UID=%u", unsigned(::getuid()));
    if (::setgid(0) != 0 || ::setuid(0) != 0) {
        std::perror("standin pkexec");
        return 127;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, caller, nullptr};
    ::execve(argv[1], argv + 1, environment);
    std::perror("standin pkexec");
    return 127;
}
