// quillane-dev-service: the reference service as a program, for desktop tests
// and for trying the client on one machine. See README.md.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference_service.hpp"

namespace {

// Printed to standard output with exit 0 on --help, and to standard error with exit 2 after an
// invalid port, an invalid delay or an unknown argument.
constexpr const char* usage =
    "usage: quillane-dev-service [--port N] [--tls] [--create-account EMAIL PASSWORD]...\n"
    "                            [--dev-device-token] [--publish-update VERSION FILE] [--route-delay PATH MS]\n"
    "--publish-update serves FILE as the linux/x86_64 update to VERSION, signed by FILE.minisig\n"
    "  (its trusted comment: file:NAME version:VERSION target:linux arch:x86_64, see README.md)\n"
    "--route-delay holds every answer on PATH for MS milliseconds (an AI transform kept pending, say)\n"
    "SIGUSR1 stops listening and drops every connection, SIGUSR2 listens again on the same port;\n"
    "accounts, tokens and history are kept (\"stopped\" and \"started\" are printed when done)\n";

// Binary mode keeps package and signature bytes exactly as stored; false means only that the file
// could not be opened, and out is then left untouched.
bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

// Reads every argument first, then blocks signals, starts the service, prints its base URL and one
// line per account, and waits on signals. Exit 2 means bad arguments, 1 a failure at run time.
int main(int argc, char** argv) {
    quillane::testing::ServiceOptions options;
    std::vector<std::pair<std::string, std::string>> accounts;
    bool dev_token = false;
    std::vector<quillane::testing::PublishedUpdate> updates;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given without all its values fails the i + 1 or i + 2 check and falls through
        // to the unknown-argument branch, so a trailing --port reports "unknown argument: --port".
        if (arg == "--port" && i + 1 < argc) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            // The range is checked on the long before narrowing; 65536 would otherwise wrap to
            // port 0.
            if (port < 0 || port > 65535) {
                std::cerr << "invalid port\n" << usage;
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--create-account" && i + 2 < argc) {
            // Accounts are only collected here and created once the service runs, in command-line
            // order.
            accounts.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "--publish-update" && i + 2 < argc) {
            quillane::testing::PublishedUpdate update;
            update.version = argv[i + 1];
            const std::string file = argv[i + 2];
            // rfind gives npos when there is no slash and npos + 1 wraps to 0, so "pkg.tar" stays
            // whole while "out/pkg.tar" becomes "pkg.tar".
            update.file_name = file.substr(file.rfind('/') + 1);
            if (!read_whole(file, update.package) || !read_whole(file + ".minisig", update.signature)) {
                std::cerr << "cannot read " << file << " or " << file << ".minisig\n";
                return 2;
            }
            updates.push_back(std::move(update));
            i += 2;
        } else if (arg == "--route-delay" && i + 2 < argc) {
            const long ms = std::strtol(argv[i + 2], nullptr, 10);
            if (ms < 0) {
                std::cerr << "invalid delay\n" << usage;
                return 2;
            }
            delays.emplace_back(argv[i + 1], std::chrono::milliseconds(ms));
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

    // Block the signals before the service's threads start, so that only
    // sigwait below receives them.
    sigset_t handled_signals;
    sigemptyset(&handled_signals);
    // Blocking SIGINT and SIGTERM as well means Ctrl-C or a kill does not end the process outright
    // but breaks the loop below, so service.stop() still runs.
    sigaddset(&handled_signals, SIGINT);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGUSR1);
    sigaddset(&handled_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr);

    try {
        quillane::testing::ReferenceService service(options);
        for (auto& update : updates) service.publish_update(std::move(update));
        for (const auto& [path, delay] : delays) service.set_route_delay(path, delay);
        // The base URL is always the first line of standard output; std::endl flushes it so a
        // process reading through a pipe sees it at once.
        std::cout << service.base_url() << std::endl;
        for (const auto& [email, password] : accounts) {
            auto account = service.create_account(email, password);
            if (!account) {
                std::cerr << "cannot create account " << email << ": " << account.error() << "\n";
                // One failed account ends the whole program with exit 1, even if earlier accounts
                // were created.
                return 1;
            }
            auto token = service.create_device_token(*account, "dev-service command line");
            // Each line has the form "account EMAIL ID device_token TOKEN", one per
            // --create-account.
            std::cout << "account " << email << " " << *account << " device_token " << token.value() << std::endl;
        }
        if (dev_token) {
            auto token = service.create_device_token(service.dev_account_id(), "dev-service command line");
            std::cout << "account " << quillane::testing::ReferenceService::dev_account_email << " "
                      << service.dev_account_id() << " device_token " << token.value() << std::endl;
        }
        // SIGUSR1/SIGUSR2 let a desktop test take the service away under
        // running clients and bring it back, as a server restart would,
        // while the accounts their tokens belong to survive.
        for (;;) {
            int signal = 0;
            // The signals stay blocked, so sigwait is where they arrive; it waits until one of the
            // four is pending.
            sigwait(&handled_signals, &signal);
            if (signal == SIGUSR1) {
                service.stop();
                std::cout << "stopped" << std::endl;
            } else if (signal == SIGUSR2) {
                const auto started = service.start();
                if (!started) {
                    std::cerr << "quillane-dev-service: cannot listen again: " << started.error() << "\n";
                    // If the port cannot be bound again, the program exits rather than staying up
                    // without listening.
                    return 1;
                }
                std::cout << "started" << std::endl;
            } else {
                // Only SIGINT or SIGTERM reach this branch, as they are the other two signals in
                // the set.
                break;
            }
        }
        service.stop();
    } catch (const std::exception& e) {
        // Exceptions thrown while constructing or running the service end the program with exit 1
        // and the message on standard error.
        std::cerr << "quillane-dev-service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
