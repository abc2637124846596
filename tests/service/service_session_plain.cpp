// Connections over plain TCP (and the request conversion both stream types share).
#include "service_session_impl.hpp"

namespace quillane::testing {
namespace session_detail {

// Header names are lower-cased so the handler can match them exactly: "Content-Type" becomes
// "content-type". Field order and repeated names are kept.
HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

}  // namespace session_detail

// The accepted socket already sits on its own strand, and the tcp_stream keeps that executor.
void start_plain_session(SessionHost& host, std::uint64_t id, boost::asio::ip::tcp::socket socket) {
    session_detail::start_session(host, id, session_detail::beast::tcp_stream(std::move(socket)));
}

}  // namespace quillane::testing
