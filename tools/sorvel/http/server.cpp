/*
 * Serves files from a few folders over HTTP/1.1 on one background thread. The constructor binds
 * and listens before it starts that thread, so a failure reaches the caller and the port is known
 * on return. serve() accepts connections and gives each to answer(), which reads the request head,
 * has http_file_for() turn the target into a file name and sends the file, or its tail for a
 * range. The destructor sets stop_, joins the thread and then closes the listening socket.
 */
#include "http/server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_error.h"

namespace sorvel::tool {

namespace {

// Tested before each read of up to 2048 bytes, so a request can reach 10240 bytes before it is
// refused.
constexpr std::size_t MAX_REQUEST = 8192;
constexpr int IO_TIMEOUT_MS = 5000; // a client that stalls holds nothing longer
constexpr std::size_t CHUNK = 1 << 16;

bool plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Names of one or more plain parts: no empty part, none beginning with '.'.
bool plain_path(std::string_view p) {
    if (p.empty()) return false;
    std::size_t part = 0;
    // One step past the end, so that the last part is checked like the others. For "a/" both k and
    // part are 2 there: an empty part, refused before p[part] is read.
    for (std::size_t k = 0; k <= p.size(); ++k) {
        if (k == p.size() || p[k] == '/') {
            if (k == part || p[part] == '.') return false;
            part = k + 1;
        } else if (!plain_name_char(p[k])) {
            return false;
        }
    }
    return true;
}

const char *content_type(const std::string &file) {
    struct kind {
        const char *ext, *type;
    };
    static constexpr kind KINDS[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},   {".css", "text/css"},
        {".json", "application/json"},         {".jsonl", "text/plain"},     {".wasm", "application/wasm"},
        {".mp4", "video/mp4"},                 {".png", "image/png"},        {".txt", "text/plain"},
    };
    for (const kind &k : KINDS) {
        const std::size_t n = std::strlen(k.ext);
        if (file.size() >= n && file.compare(file.size() - n, n, k.ext) == 0) return k.type;
    }
    return "application/octet-stream";
}

bool send_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        // send() may take only part of the data. MSG_NOSIGNAL makes a closed connection an error
        // here instead of a SIGPIPE, which would end the program.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void reply(int fd, int status, const char *reason, const std::string &headers = "", const std::string &body = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), body.size());
}

} // namespace

// The first route whose prefix fits decides, with no second try, so longer prefixes must come
// first. With "/run/" ahead of "/", "/run/status.json" is status.json in the run folder, while
// "/run/.status.json" gives "". Percent escapes are not decoded, and '%' is no plain character.
std::string http_file_for(const std::vector<http_route> &routes, const std::string &target) {
    std::string path = target.substr(0, target.find('?'));
    if (path == "/") path = "/index.html";
    for (const http_route &r : routes) {
        if (path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        const std::string rest = path.substr(r.prefix.size());
        if (!plain_path(rest)) return "";
        return r.dir + "/" + rest;
    }
    return "";
}

http_server::http_server(std::vector<http_route> routes, const std::string &host, int port)
    : routes_(std::move(routes)) {
    // Longest prefix first, so "/run/" wins over "/".
    std::sort(routes_.begin(), routes_.end(),
              [](const http_route &a, const http_route &b) { return a.prefix.size() > b.prefix.size(); });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw tool_error("not an IPv4 address: " + host);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw tool_error(std::string("cannot open a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 32) != 0) {
        // Saved first, as close() may change errno. The socket is closed by hand because no
        // destructor runs when a constructor throws.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw tool_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
    // For port 0 the kernel has picked one; this asks which.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The join comes before the close, so that serve() never polls a descriptor that is closed or
// reused. It waits for an answer in progress.
http_server::~http_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

// One connection at a time: the page's requests are small files and ranges
// of files, answered at once; Connection: close keeps no state between them.
void http_server::serve() {
    while (!stop_) {
        // The 100 ms limit lets an idle thread notice stop_.
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // With one connection at a time, a blocked recv() or send() would hold up the other
        // requests; these make it fail after 5 s.
        timeval tv{IO_TIMEOUT_MS / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        answer(fd);
        ::close(fd);
    }
}

void http_server::answer(int fd) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
        if (req.size() > MAX_REQUEST) return reply(fd, 431, "Request Header Fields Too Large");
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    const std::size_t line_end = req.find("\r\n");
    const std::string line = req.substr(0, line_end);
    // In "GET /a.js HTTP/1.1" sp1 is 3 and sp2 is 9, so the target is the 5 characters from 4 on.
    // With a single space both are equal: 400.
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return reply(fd, 400, "Bad Request");
    const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET" && method != "HEAD") return reply(fd, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
    const std::string file = http_file_for(routes_, target);
    if (file.empty()) return reply(fd, 404, "Not Found");
    // O_NOFOLLOW refuses a symbolic link as the last name. The checks use the open descriptor, so
    // they hold for the very file that is sent.
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) ::close(in);
        return reply(fd, 404, "Not Found");
    }
    // "Range: bytes=N-" (the only form the page sends): from N to the end as
    // the file stands now.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t from = 0;
    bool ranged = false;
    // Begins with the request line's own CRLF, so the search below also finds the first header.
    std::string lower = req.substr(line_end);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t r = lower.find("\r\nrange: bytes=");
    if (r != std::string::npos) {
        const char *p = lower.c_str() + r + 15;
        char *end = nullptr;
        from = std::strtoull(p, &end, 10);
        // Without digits and a dash after them the whole file is sent. In "bytes=-500" strtoull()
        // takes the minus as a sign, so no dash is left.
        ranged = end != p && *end == '-';
        // Also catches an empty file, for which size - 1 below would wrap round.
        if (ranged && from >= size) {
            ::close(in);
            return reply(fd, 416, "Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        }
        if (!ranged) from = 0;
    }
    // From 600 in a file of 1000 bytes this is 400, sent as "bytes 600-999/1000". Bytes appended
    // meanwhile are left to a later request.
    const std::uint64_t length = size - from;
    std::string head = std::string("HTTP/1.1 ") + (ranged ? "206 Partial Content" : "200 OK") +
                       "\r\nContent-Type: " + content_type(file) + "\r\nContent-Length: " + std::to_string(length) +
                       "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (ranged) {
        head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size) + "\r\n";
    }
    head += "\r\n";
    if (send_all(fd, head.data(), head.size()) && method == "GET") {
        std::uint64_t left = length;
        std::string chunk(CHUNK, '\0');
        while (left > 0) {
            // Gives 0 if the file has shrunk; the loop then ends and the client gets less than
            // Content-Length promised.
            const ssize_t n = ::pread(in, chunk.data(), std::min<std::uint64_t>(left, CHUNK), static_cast<off_t>(from));
            if (n <= 0 || !send_all(fd, chunk.data(), static_cast<std::size_t>(n))) break;
            from += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
    }
    ::close(in);
}

} // namespace sorvel::tool
