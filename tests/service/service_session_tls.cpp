// Connections over TLS.
#include "service_session_impl.hpp"

namespace quillane::testing {

void start_tls_session(SessionHost& host, std::uint64_t id, boost::asio::ip::tcp::socket socket,
                       boost::asio::ssl::context& tls) {
    namespace beast = session_detail::beast;
    // The TLS handshake is not done here but inside Session::run, under its ten-second limit.
    session_detail::start_session(host, id,
                                  beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), tls));
}

}  // namespace quillane::testing
