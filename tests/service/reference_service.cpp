/*
 * Builds the ReferenceService facade from two parts: a ServiceCore, which keeps accounts, tokens,
 * items, records and most fault switches, and a transport bound to that core, which listens and
 * runs the connection threads. Nearly every public method forwards to the core, while port, TLS,
 * start, stop, refusal and dropping go to the transport. The core must outlive the transport
 * because transport threads call into it. The wait helpers poll fresh snapshots from the core
 * through wait_until rather than blocking on its internals.
 */
#include "reference_service.hpp"

#include <stdexcept>
#include <thread>

#include "service_core.hpp"

namespace quillane::testing {

// The transport gets a reference to *core_, so the initializer list builds the core first. The
// certificate and key paths are passed even when TLS is off. body_limit is max_body_bytes (64
// MiB); larger request bodies get 413.
ReferenceService::ReferenceService(ServiceOptions options) : core_(std::make_unique<ServiceCore>()) {
    TransportOptions transport;
    transport.tls = options.tls;
    transport.port = options.port;
    transport.certificate_pem_path = test_server_cert_pem_path();
    transport.private_key_pem_path = test_server_key_pem_path();
    transport.body_limit = max_body_bytes;
    transport_ = make_transport(*core_, std::move(transport));
}

// Members would already be destroyed in reverse order, transport_ before core_. The explicit reset
// makes that order visible and ends the transport's threads while core_ is still whole.
ReferenceService::~ReferenceService() {
    // The transport's threads call into the core: they go first.
    transport_.reset();
}

std::string ReferenceService::base_url() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string ReferenceService::websocket_url() const {
    return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
}

// Read from the transport on each call, so after stop() it still reports the port that start()
// binds again.
std::uint16_t ReferenceService::port() const { return transport_->port(); }
bool ReferenceService::tls() const { return transport_->tls(); }
void ReferenceService::stop() { transport_->stop(); }

// The transport gives an error text on failure and nothing on success. The text is wrapped with
// the port so that a failed rebind shows which port was busy.
Status ReferenceService::start() {
    if (auto error = transport_->start())
        return fail("cannot listen on port " + std::to_string(port()) + ": " + *error);
    return {};
}

Result<std::string> ReferenceService::create_account(const std::string& email, const std::string& password) {
    return core_->create_account(email, password);
}

std::string ReferenceService::dev_account_id() const { return core_->dev_account_id(); }

// base_url() goes with the update so the manifest's package URL points back at this instance, with
// https when TLS is on.
void ReferenceService::publish_update(PublishedUpdate update) {
    core_->updates().publish(std::move(update), base_url());
}
void ReferenceService::clear_updates() { core_->updates().clear(); }

Result<DeviceCredentials> ReferenceService::create_device(const std::string& account_id,
                                                          const std::string& device_name) {
    // Devices registered from the test side get the same fixed values for the last two fields, so
    // they differ only by name.
    return core_->create_device(account_id, device_name, "test", "test-fingerprint");
}

Result<std::string> ReferenceService::create_device_token(const std::string& account_id,
                                                          const std::string& device_name) {
    auto device = create_device(account_id, device_name);
    if (!device) return fail(device.error());
    return device->device_token;
}

Result<std::string> ReferenceService::create_login_code(const std::string& account_id) {
    return core_->create_login_code(account_id);
}

bool ReferenceService::revoke_token(const std::string& device_token) { return core_->revoke_token(device_token); }
bool ReferenceService::expire_token(const std::string& device_token) { return core_->expire_token(device_token); }

std::optional<std::string> ReferenceService::account_of_token(const std::string& device_token) const {
    return core_->account_of_token(device_token);
}

Result<std::string> ReferenceService::publish_text(const std::string& account_id, const std::string& text) {
    return core_->publish_text(account_id, text);
}

Result<std::string> ReferenceService::publish_image(const std::string& account_id, const std::string& png) {
    return core_->publish_image(account_id, png);
}

std::vector<StoredItem> ReferenceService::history(const std::string& account_id) const {
    return core_->history(account_id);
}

std::optional<std::string> ReferenceService::image_of_item(const std::string& item_id) const {
    return core_->image_of_item(item_id);
}

std::vector<StoredPrompt> ReferenceService::prompts(const std::string& account_id) const {
    return core_->prompts(account_id);
}

std::size_t ReferenceService::send_ws_text(const std::string& account_id, const std::string& text) {
    return core_->send_ws_text(account_id, text);
}

std::size_t ReferenceService::close_ws_clients(std::uint16_t code, const std::string& reason) {
    return core_->close_ws_clients(code, reason);
}

std::size_t ReferenceService::ws_client_count() const { return core_->ws_client_count(); }

// Exact equality, unlike the other waits, so this can also wait for the count to fall, for example
// to 0 after connections are dropped.
bool ReferenceService::wait_for_ws_clients(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return ws_client_count() == n; }, timeout);
}

std::vector<RecordedRequest> ReferenceService::requests() const { return core_->requests(); }

// requests() returns a fresh vector, so its elements can be moved out. path() drops the query, so
// "/test/echo?x=1" counts for "/test/echo".
std::vector<RecordedRequest> ReferenceService::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : core_->requests())
        if (r.path() == path) out.push_back(std::move(r));
    return out;
}

std::vector<RecordedWsMessage> ReferenceService::ws_messages() const { return core_->ws_messages(); }
void ReferenceService::clear_records() { core_->clear_records(); }

// At least n, because more requests may arrive between polls; each poll takes a new snapshot.
bool ReferenceService::wait_for_requests(std::string_view path, std::size_t n,
                                         std::chrono::milliseconds timeout) const {
    return wait_until([&] { return requests_to(path).size() >= n; }, timeout);
}

bool ReferenceService::wait_for_ws_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return ws_messages().size() >= n; }, timeout);
}

// Polls every 5 ms. Once the deadline has passed, the predicate is checked once more and that
// result is returned, so a condition that became true during the last sleep still counts. With a
// 10 ms timeout it is checked at about 0 and 5 ms, then twice at 10 ms.
bool ReferenceService::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ReferenceService::set_refuse_connections(bool refuse) { transport_->set_refuse(refuse); }
void ReferenceService::set_silent(bool silent) { core_->set_silent(silent); }
void ReferenceService::drop_all_connections() { transport_->drop_all(); }
void ReferenceService::set_stall_http(bool stall) { core_->set_stall_http(stall); }
// The range check throws in the caller's thread before anything reaches the core. For example, 503
// passes while 199 or 1000 throw. nullopt skips the check and brings back normal refresh replies.
void ReferenceService::set_refresh_status(std::optional<unsigned> status) {
    if (status && (*status < 200 || *status > 999)) throw std::invalid_argument("refresh status must be 200..999");
    core_->set_refresh_status(status);
}

void ReferenceService::set_issued_token(std::optional<std::string> token) { core_->set_issued_token(std::move(token)); }

// A CR or LF in the reason would end the status line early, so such a reason is refused before it
// is stored.
void ReferenceService::force_status(const std::string& path, unsigned status, std::string body, std::string reason) {
    if (status < 200 || status > 999) throw std::invalid_argument("forced status must be 200..999");
    if (reason.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("a reason phrase is one line");
    core_->force_status(path, status, std::move(body), std::move(reason));
}

void ReferenceService::clear_forced_status(const std::string& path) { core_->clear_forced_status(path); }

void ReferenceService::force_generated_body(const std::string& path, GeneratedBody body) {
    if (body.status < 200 || body.status > 999) throw std::invalid_argument("generated status must be 200..999");
    core_->force_generated_body(path, std::move(body));
}

void ReferenceService::set_route_delay(const std::string& path, std::chrono::milliseconds delay) {
    core_->set_route_delay(path, delay);
}

// Refusal is held by the transport, not the core, so it is switched off there separately; without
// this the listener would stay closed after the core's switches were reset.
void ReferenceService::clear_faults() {
    core_->clear_faults();
    transport_->set_refuse(false);
}

}  // namespace quillane::testing
