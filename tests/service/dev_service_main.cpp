// quillane-dev-service: the reference service as a program, for desktop tests
// and for trying the client on one machine. See README.md.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "reference_service.hpp"

namespace {

constexpr const char* usage =
    "usage: quillane-dev-service [--port N] [--tls] [--create-account EMAIL PASSWORD]...\n"
    "                            [--dev-device-token] [--publish-update VERSION FILE]\n"
    "--publish-update serves FILE as the linux/x86_64 update to VERSION, signed by FILE.minisig\n";

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    quillane::testing::ServiceOptions options;
    std::vector<std::pair<std::string, std::string>> accounts;
    bool dev_token = false;
    std::vector<quillane::testing::PublishedUpdate> updates;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            if (port < 0 || port > 65535) {
                std::cerr << "invalid port\n" << usage;
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--create-account" && i + 2 < argc) {
            accounts.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "--publish-update" && i + 2 < argc) {
            quillane::testing::PublishedUpdate update;
            update.version = argv[i + 1];
            const std::string file = argv[i + 2];
            update.file_name = file.substr(file.rfind('/') + 1);
            if (!read_whole(file, update.package) || !read_whole(file + ".minisig", update.signature)) {
                std::cerr << "cannot read " << file << " or " << file << ".minisig\n";
                return 2;
            }
            updates.push_back(std::move(update));
            i += 2;
        } else if (arg == "--dev-device-token") {
            dev_token = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else {
            std::cerr << "unknown argument: " << arg << "\n" << usage;
            return 2;
        }
    }

    // Block the stop signals before the service's threads start, so that only
    // sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        quillane::testing::ReferenceService service(options);
        for (auto& update : updates) service.publish_update(std::move(update));
        std::cout << service.base_url() << std::endl;
        for (const auto& [email, password] : accounts) {
            auto account = service.create_account(email, password);
            if (!account) {
                std::cerr << "cannot create account " << email << ": " << account.error() << "\n";
                return 1;
            }
            auto token = service.create_device_token(*account, "dev-service command line");
            std::cout << "account " << email << " " << *account << " device_token " << token.value() << std::endl;
        }
        if (dev_token) {
            auto token = service.create_device_token(service.dev_account_id(), "dev-service command line");
            std::cout << "account " << quillane::testing::ReferenceService::dev_account_email << " "
                      << service.dev_account_id() << " device_token " << token.value() << std::endl;
        }
        int signal = 0;
        sigwait(&stop_signals, &signal);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "quillane-dev-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
