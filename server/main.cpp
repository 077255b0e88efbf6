#include <cstdio>

// The dedicated server's entry point.
int main()
{
    std::puts("FarlinkServer: the server loop is not part of this build yet.");
    return 0;
}
