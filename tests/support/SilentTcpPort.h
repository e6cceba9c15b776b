// A TCP port on 127.0.0.1 that listens and never accepts: a client that
// connects to it leaves a connection waiting there, so a test can tell that
// nothing tried to reach it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class TSilentTcpPort {
public:
    TSilentTcpPort() {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (FFd >= 0 && bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FFd, 8) == 0 &&
            getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
            FPort = ntohs(a.sin_port);
    }
    ~TSilentTcpPort() {
        if (FFd >= 0) close(FFd);
    }
    TSilentTcpPort(const TSilentTcpPort&) = delete;
    TSilentTcpPort& operator=(const TSilentTcpPort&) = delete;

    // 0 when no port could be had.
    int Port() const { return FPort; }
    // Whether a connection waits to be accepted.
    bool Reached() const {
        pollfd p{FFd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int FFd = -1;
    int FPort = 0;
};

} // namespace testsupport
