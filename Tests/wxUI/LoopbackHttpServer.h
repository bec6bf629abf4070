// A tiny HTTP/1.0 server on 127.0.0.1 for the update check's tests: it serves fixed bodies by path,
// 404 for anything else, and can hold a response until it is stopped or for a while, send a body
// many times over without holding it whole, and leave out its length. Started and stopped by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zttest {

class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        bool hold = false;      // answer only when the server stops
        int delayMs = 0;        // answer after this long (or when the server stops)
        size_t repeat = 1;      // the body is sent this many times over
        bool noLength = false;  // no Content-Length: the body ends when the connection closes
    };

    LoopbackHttpServer() {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_socket, 16) != 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackHttpServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_socket >= 0) close(m_socket);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    bool Ok() const { return m_port != 0; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    void Set(const std::string& path, Response response) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responses[path] = std::move(response);
    }
    int Requests() const { return m_requests; }
    // Requests whose answer has begun, and those done with: sent whole, or the client went away.
    int Answers() const { return m_answers; }
    int AnswersDone() const { return m_answersDone; }

    // A loopback address where nothing listens.
    static std::string DeadUrl(const std::string& path) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(s, reinterpret_cast<sockaddr*>(&address), size);
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
        close(s);
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_socket, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Answer(client);
            close(client);
            ++m_answersDone;
        }
    }

    void Answer(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        ++m_requests;
        const size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        Response response{404, "<html><body>Not Found</body></html>", false};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_responses.find(path);
            if (it != m_responses.end()) response = it->second;
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(response.delayMs);
        while ((response.hold || std::chrono::steady_clock::now() < due) && !m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ++m_answers;
        std::string head = "HTTP/1.0 " + std::to_string(response.status) + (response.status == 200 ? " OK" : " Error");
        if (!response.noLength) head += "\r\nContent-Length: " + std::to_string(response.body.size() * response.repeat);
        head += "\r\nConnection: close\r\n\r\n";
        if (!SendAll(client, head)) return;
        for (size_t i = 0; i < response.repeat; ++i) {
            if (!SendAll(client, response.body)) return;
        }
    }

    // False when the client went away.
    static bool SendAll(int client, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_answers{0};
    std::atomic<int> m_answersDone{0};
    std::mutex m_mutex;
    std::map<std::string, Response> m_responses;
    std::thread m_thread;
};

}  // namespace zttest
