// `view`'s HTTP server: which request paths name which files (none outside
// its folders), and its answers over a real socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/server.h"

namespace {

using sorvel::tool::http_file_for;
using sorvel::tool::http_route;
using sorvel::tool::http_server;

// Both prefixes fit /run/main.mp4, which must come from /tmp/run and not from /srv/web/run; the
// narrower prefix stands first. The folders have no trailing slash.
const std::vector<http_route> ROUTES = {{"/run/", "/tmp/run"}, {"/", "/srv/web"}};

// An empty file name means the target is refused. The mapping works on names alone: the test
// creates none of these files. Dot segments are refused even where they would stay inside, as in
// /lib/../view.js, and so is their percent-encoded form.
TEST(HttpPaths, OnlyPlainNamesUnderTheFolders) {
    struct row {
        const char *target, *file;
    };
    const row rows[] = {
        {"/", "/srv/web/index.html"},
        {"/view.js", "/srv/web/view.js"},
        {"/lib/sorvel.wasm", "/srv/web/lib/sorvel.wasm"},
        {"/view.js?v=2", "/srv/web/view.js"},
        {"/run/main.mp4", "/tmp/run/main.mp4"},
        {"/run/", ""}, // no listing of a folder
        {"/../etc/passwd", ""},
        {"/run/../../etc/passwd", ""},
        {"/lib/../view.js", ""},
        {"/%2e%2e/etc/passwd", ""},
        {"/.status.json", ""},
        {"/run/.status.json", ""},
        {"/lib//sorvel.js", ""},
        {"/lib/", ""},
        {"/a\\b", ""},
        {"/a b", ""},
        {"relative", ""},
        {"http://127.0.0.1/view.js", ""},
    };
    for (const row &r : rows) EXPECT_EQ(http_file_for(ROUTES, r.target), r.file) << r.target;
}

// One request, the whole answer (the server closes each connection).
std::string ask(int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds at most for each recv, so a server that never answers or closes fails the test
    // instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string answer;
    // If connecting or sending fails, the answer stays empty and the caller's status check reports
    // it.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(HttpServer, AnswersFilesRangesAndRefusals) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("sorvel-http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "web");
    std::ofstream(dir / "web" / "index.html") << "<p>page</p>";
    std::ofstream(dir / "web" / "data.jsonl") << "0123456789";
    // The name link.txt is plain and passes the path rules, so its 404 has to come from the server
    // looking at where the link leads.
    std::filesystem::create_symlink("/etc/passwd", dir / "web" / "link.txt");
    {
        // Port 0 lets the system pick a free one, read back through port(). The enclosing block
        // ends the server before its folder is removed.
        http_server server({{"/", (dir / "web").string()}}, "127.0.0.1", 0);
        ASSERT_GT(server.port(), 0);
        struct row {
            std::string request, status, body; // body: the answer ends with it
        };
        // data.jsonl has 10 bytes: bytes=4- leaves the six from 4 to 9, and bytes=10- starts just
        // past the end, hence 416. Its lower-case header name must work too. A body of just the
        // blank line means that nothing follows the headers. /../web/index.html would lead to a
        // file that exists, so its 404 comes from the path itself.
        const row rows[] = {
            {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "<p>page</p>"},
            {"GET /data.jsonl HTTP/1.1\r\nRange: bytes=4-\r\n\r\n", "HTTP/1.1 206 Partial Content", "\r\n\r\n456789"},
            {"GET /data.jsonl HTTP/1.1\r\nrange: bytes=10-\r\n\r\n", "HTTP/1.1 416 Range Not Satisfiable", "\r\n\r\n"},
            {"HEAD /data.jsonl HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\n"},
            {"GET /../web/index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "\r\n\r\n"},
            {"GET /link.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "\r\n\r\n"},
            {"GET /missing.js HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "\r\n\r\n"},
            {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "\r\n\r\n"},
            {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", "\r\n\r\n"},
        };
        for (const row &r : rows) {
            const std::string a = ask(server.port(), r.request);
            EXPECT_EQ(a.substr(0, r.status.size()), r.status) << r.request;
            // The size is compared first because the subtraction would wrap around for an answer
            // shorter than the body.
            EXPECT_TRUE(a.size() >= r.body.size() && a.compare(a.size() - r.body.size(), r.body.size(), r.body) == 0)
                << r.request << " -> " << a;
        }
        // Refused and malformed requests count as well.
        EXPECT_EQ(server.requests(), std::size(rows));
    }
    std::filesystem::remove_all(dir);
}

} // namespace
