// The small HTTP server of `sorvel view`: GET and HEAD of files under a few
// folders, nothing else. It listens on 127.0.0.1 unless told otherwise,
// takes only plain names (letters, digits, '.', '_', '-', one '/' between
// names, none beginning with '.'), so no request reaches outside its
// folders, and serves byte ranges from an offset on, so a page can follow a
// file that grows.
#ifndef SORVEL_TOOL_HTTP_SERVER_H
#define SORVEL_TOOL_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::tool {

struct http_route {
    std::string prefix; // "/run/": requests under it
    std::string dir;    // are files of this folder
};

// The request path's file under one of `routes` ("/" is "/index.html"), or
// "" when it names none in the allowed form. Decides alone, for the tests.
std::string http_file_for(const std::vector<http_route> &routes, const std::string &target);

class http_server {
public:
    // Listens at once (port 0: a free one); a failure throws tool_error.
    http_server(std::vector<http_route> routes, const std::string &host, int port);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;
    int port() const { return port_; }
    std::uint64_t requests() const { return requests_.load(); }

private:
    void serve();
    void answer(int fd);

    std::vector<http_route> routes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::thread thread_;
};

} // namespace sorvel::tool

#endif
