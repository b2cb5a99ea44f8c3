// Starts tests/standin/elastic_standin.py on a free port of 127.0.0.1 for
// one test, reads back the requests it logged, and stops it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvel::testing {

inline constexpr const char* kProxyVariables[] = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                                                  "HTTPS_PROXY", "all_proxy",   "ALL_PROXY"};

class StandIn {
public:
    // `options` are passed to the script (--bulk-plan ..., --user ...).
    explicit StandIn(const std::vector<std::string>& options = {}) {
        // The indexer honours proxy variables; the stand-in is local.
        for (const char* name : kProxyVariables) ::unsetenv(name);
        dir_ = std::filesystem::temp_directory_path() /
               ("corvel-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::string script =
            std::string(CORVEL_SOURCE_DIR) + "/tests/standin/elastic_standin.py";
        std::vector<std::string> args = {"python3",     script,
                                         "--port-file", (dir_ / "port").string(),
                                         "--log",       (dir_ / "requests.jsonl").string()};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        // The script writes the port once it listens; a loaded machine may
        // take a while to start python.
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            std::ifstream in(dir_ / "port");
            if (!(in >> port_)) port_ = 0;
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~StandIn() {
        stop();
        std::filesystem::remove_all(dir_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    std::vector<nlohmann::json> bulk_requests() const {
        std::vector<nlohmann::json> out;
        for (auto& r : requests()) {
            if (r["path"] == "/_bulk") out.push_back(r);
        }
        return out;
    }

    // The _id of every item the server accepted (status below 300), once per
    // acceptance, in order.
    std::vector<std::string> accepted_ids() const {
        std::vector<std::string> out;
        for (const auto& r : bulk_requests()) {
            if (!r.contains("item_statuses")) continue;
            auto ids = action_ids(r["body"].get<std::string>());
            const auto& statuses = r["item_statuses"];
            for (std::size_t i = 0; i < ids.size() && i < statuses.size(); ++i) {
                if (statuses[i].get<int>() < 300) out.push_back(ids[i]);
            }
        }
        return out;
    }

    // The _id of each action line of an NDJSON bulk body ("delete" actions
    // have no document line).
    static std::vector<std::string> action_ids(const std::string& body) {
        std::vector<std::string> ids;
        std::size_t pos = 0;
        bool action = true;
        while (pos < body.size()) {
            std::size_t end = body.find('\n', pos);
            if (end == std::string::npos) end = body.size();
            if (action) {
                auto a = nlohmann::json::parse(body.substr(pos, end - pos));
                if (a.contains("delete")) {
                    ids.push_back(a["delete"].value("_id", std::string()));
                    pos = end + 1;
                    continue;
                }
                ids.push_back(a["index"].value("_id", std::string()));
            }
            action = !action;
            pos = end + 1;
        }
        return ids;
    }

    // The ids the server holds now: every accepted index action adds its
    // id, every delete that removed one takes it away, in the order the
    // server answered them.
    std::set<std::string> stored_ids() const {
        std::set<std::string> ids;
        for (const auto& r : bulk_requests()) {
            if (!r.contains("item_actions")) continue;
            const auto& actions = r["item_actions"];
            for (std::size_t i = 0; i < actions.size(); ++i) {
                const int status = r["item_statuses"][i].get<int>();
                const std::string id =
                    r["item_ids"][i].is_string() ? r["item_ids"][i].get<std::string>() : "";
                if (actions[i] == "delete" && status == 200) ids.erase(id);
                if (actions[i] == "index" && status < 300) ids.insert(id);
            }
        }
        return ids;
    }

    // The ids of the "delete" actions received, with the status each got.
    std::vector<std::pair<std::string, int>> deletes() const {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& r : bulk_requests()) {
            if (!r.contains("item_actions")) continue;
            const auto& actions = r["item_actions"];
            for (std::size_t i = 0; i < actions.size(); ++i) {
                if (actions[i] != "delete") continue;
                out.emplace_back(
                    r["item_ids"][i].is_string() ? r["item_ids"][i].get<std::string>() : "",
                    r["item_statuses"][i].get<int>());
            }
        }
        return out;
    }

    // A port on 127.0.0.1 that nothing listens on (bound, read, released).
    static int unused_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace corvel::testing
