/*
 * Connects to a Wayland compositor's data-control protocol, the ext or the wlroots one, and gives
 * the program clipboard sessions that read another client's selection or publish its own. A
 * dedicated Wayland thread owns the display and every proxy, and callers hand it work through a
 * request queue woken by an eventfd. Under one mutex the callers and that thread share the types
 * of the foreign selection and the data of our own. Each selection event bumps a change counter
 * and signals a second eventfd, so a read in progress sees that its offer went away, and a
 * finished read is confirmed by a round trip. connect must succeed first, only one session is open
 * at a time, and each send of our data to another client runs on its own detached thread.
 */
#include "platform/linux/wayland_data_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quillane::platform::linux_desktop {
namespace {

using clock = std::chrono::steady_clock;

// What an offer may announce: enough for every real client, and a bound on
// what a misbehaving one makes us keep.
constexpr std::size_t max_offered_types = 64;
// Checked with strlen, so a type of exactly 256 bytes is kept; a longer one, or any type past the
// 64th, is dropped without error.
constexpr std::size_t max_type_length = 256;
// How long a second opener waits for a session of another thread to close
// (a received text written while a watcher turn reads must not be lost).
constexpr auto open_wait = 2s;

// The text types we read, best first; all but STRING carry UTF-8.
constexpr std::string_view utf8_text_type = "text/plain;charset=utf-8";
// The order is the preference: offered_type walks this list first and the offer's list second, so
// the offer's own order never decides.
constexpr std::string_view text_types[] = {utf8_text_type, "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// ASCII case-insensitive equality; the length check comes first, so "text/plain;charset=UTF-8"
// matches utf8_text_type but "text/plain" does not. The cast to unsigned char keeps tolower
// defined for bytes above 0x7F.
bool same_type(std::string_view offered, std::string_view wanted) {
    return offered.size() == wanted.size() &&
           std::equal(offered.begin(), offered.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// MIME types for a format, best first; read uses the first one in its "not offered" message.
std::vector<std::string_view> types_of(ClipboardFormat format) {
    switch (format) {
    case ClipboardFormat::unicode_text: return {std::begin(text_types), std::end(text_types)};
    case ClipboardFormat::png: return {"image/png"};
    case ClipboardFormat::dib_v5: return {"image/bmp"};
    }
    return {};
}

// The two protocols differ only in their names: one table of their requests.
struct Protocol {
    // The generated manager interface, bound at the version chosen in on_global; each function
    // below casts the opaque proxies back to the generated types of one protocol.
    const wl_interface* manager;
    wl_proxy* (*create_source)(wl_proxy* manager);
    wl_proxy* (*get_device)(wl_proxy* manager, wl_seat* seat);
    void (*destroy_manager)(wl_proxy*);
    void (*set_selection)(wl_proxy* device, wl_proxy* source);
    void (*destroy_device)(wl_proxy*);
    void (*offer_type)(wl_proxy* source, const char* type);
    void (*destroy_source)(wl_proxy*);
    void (*receive)(wl_proxy* offer, const char* type, int fd);
    void (*destroy_offer)(wl_proxy*);
};

// Builds a Protocol from a generated prefix such as ext_data_control; the lambdas capture nothing,
// so each converts to the plain function pointer its field holds.
#define QUILLANE_DATA_CONTROL(p)                                                                                       \
    Protocol {                                                                                                         \
        &p##_manager_v1_interface,                                                                                     \
            [](wl_proxy* m) {                                                                                          \
                return reinterpret_cast<wl_proxy*>(                                                                    \
                    p##_manager_v1_create_data_source(reinterpret_cast<p##_manager_v1*>(m)));                          \
            },                                                                                                         \
            [](wl_proxy* m, wl_seat* seat) {                                                                           \
                return reinterpret_cast<wl_proxy*>(                                                                    \
                    p##_manager_v1_get_data_device(reinterpret_cast<p##_manager_v1*>(m), seat));                       \
            },                                                                                                         \
            [](wl_proxy* m) { p##_manager_v1_destroy(reinterpret_cast<p##_manager_v1*>(m)); },                         \
            [](wl_proxy* d, wl_proxy* s) {                                                                             \
                p##_device_v1_set_selection(reinterpret_cast<p##_device_v1*>(d), reinterpret_cast<p##_source_v1*>(s)); \
            },                                                                                                         \
            [](wl_proxy* d) { p##_device_v1_destroy(reinterpret_cast<p##_device_v1*>(d)); },                           \
            [](wl_proxy* s, const char* t) { p##_source_v1_offer(reinterpret_cast<p##_source_v1*>(s), t); },           \
            [](wl_proxy* s) { p##_source_v1_destroy(reinterpret_cast<p##_source_v1*>(s)); },                           \
            [](wl_proxy* o, const char* t, int fd) {                                                                   \
                p##_offer_v1_receive(reinterpret_cast<p##_offer_v1*>(o), t, fd);                                       \
            },                                                                                                         \
            [](wl_proxy* o) { p##_offer_v1_destroy(reinterpret_cast<p##_offer_v1*>(o)); },                             \
    }

// on_global compares against the address of this object to let ext win over wlroots.
const Protocol ext_protocol = QUILLANE_DATA_CONTROL(ext_data_control);
const Protocol wlr_protocol = QUILLANE_DATA_CONTROL(zwlr_data_control);
#undef QUILLANE_DATA_CONTROL

// The events, with the layout of the generated listener structs of both.
struct DeviceEvents {
    // Field order must match the generated device listener, because listen hands this struct to
    // libwayland as an array of function pointers indexed by event number.
    void (*data_offer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceEvents {
    // Same rule as DeviceEvents: send comes before cancelled, matching the generated source
    // listener.
    void (*send)(void*, wl_proxy*, const char*, std::int32_t);
    void (*cancelled)(void*, wl_proxy*);
};
struct OfferEvents {
    void (*offer)(void*, wl_proxy*, const char*);
};

template <class Events>
void listen(wl_proxy* proxy, const Events& events, void* data) {
    // libwayland keeps the pointer, not a copy, so every Events object passed here is a static
    // constexpr member that outlives its proxies.
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Events*>(&events)), data);
}

// Move-only owner of a file descriptor: declaring the move constructor removes copying, and -1
// means empty, so reset and the destructor close at most once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Adds one to the eventfd counter; poll then reports it readable until drain_event reads it back.
// The write's result is ignored.
void signal_event(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// One read of an eventfd returns and zeroes the whole counter, so several signals are cleared at
// once; with the counter already at zero the non-blocking read just fails.
void drain_event(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto got = ::read(fd, &value, sizeof value);
}

// The wait for one poll: the time left to the deadline, capped at step and never negative. With
// the deadline 3500 ms away and step 1000 ms it gives 1000; once the deadline has passed it gives
// 0, so poll returns at once with nothing ready and the caller gives up.
int poll_timeout(clock::time_point deadline, std::chrono::milliseconds step) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp(std::min(left, step), std::chrono::milliseconds(0), step).count());
}

// Writes all of data to fd (non-blocking), bounded as reads are. SIGPIPE is
// blocked on this thread: a reader that closes early is an EPIPE here, and a
// signal left pending on the thread goes with it.
void write_all(Fd fd, std::shared_ptr<const Bytes> data, DataControlLimits limits) {
    // The mask covers only the calling thread, the detached writer, so other threads keep their
    // own SIGPIPE handling.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // Two bounds: ceiling for the whole send, and silence for any single wait for the reader to
    // take more.
    const auto deadline = clock::now() + limits.ceiling;
    std::size_t done = 0;
    while (done < data->size()) {
        pollfd p{fd.get(), POLLOUT, 0};
        const int timeout = poll_timeout(deadline, limits.silence);
        // A timeout, a poll error or a hang-up without POLLOUT ends the send; the Fd held by value
        // closes on return, so the reader sees end of data.
        if (::poll(&p, 1, timeout) <= 0 || !(p.revents & POLLOUT)) return;
        const auto n = ::write(fd.get(), data->data() + done, data->size() - done);
        // A write can still meet a full pipe after poll said writable; it retries with a fresh
        // poll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A round trip to the compositor that gives up after limit: one that does
// not answer at start must not hold up the program.
bool roundtrip(wl_display* display, std::chrono::milliseconds limit) {
    // Set by the callback below when the compositor answers the sync; the listener is static
    // because libwayland keeps its address.
    bool done = false;
    static constexpr wl_callback_listener answered{[](void* data, wl_callback* callback, std::uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }};
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &answered, &done);
    const auto deadline = clock::now() + limit;
    while (!done) {
        // prepare_read fails while events are queued; dispatching them first is the only way to
        // get permission to read.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return false;
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        // The step equals the whole limit, so each poll waits at most until the deadline; after a
        // timeout, the read prepared above must be cancelled before returning.
        if (::poll(&p, 1, poll_timeout(deadline, limit)) <= 0 || !(p.revents & POLLIN)) {
            wl_display_cancel_read(display);
            return false;  // the callback stays with the display, which the caller drops
        }
        // A dispatch may run on_global and the other registry callbacks, and finally the answered
        // callback that ends the loop.
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

// An offer from another client with the MIME types it announced, at most max_offered_types of
// them.
struct Offer {
    wl_proxy* proxy = nullptr;
    std::vector<std::string> types;
};

// The data of a source of ours, in each type we offer.
struct Owned {
    std::vector<ClipboardEntry> entries;                                       // as the core gave them
    // The text types all share one UTF-8 buffer through the shared_ptr, and a writer thread keeps
    // its buffer alive after the source is cancelled.
    std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> served;  // type -> bytes we send
};

}  // namespace

// Shared by the front object, any open session and, through weak pointers, the writer threads, so
// a writer that ends after everything else never touches freed memory.
struct WaylandDataControl::Impl : std::enable_shared_from_this<Impl> {
    DataControlLimits limits;
    // Null until on_global sees a data-control manager; connect fails without one.
    const Protocol* protocol = nullptr;
    std::string protocol_name;

    // Touched only by the Wayland thread once it runs (and by connect before).
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* device = nullptr;
    std::map<wl_proxy*, std::unique_ptr<Offer>> offers;         // announced, not yet made selection or dropped
    std::unique_ptr<Offer> selection;                           // the current selection of another client
    std::map<wl_proxy*, std::shared_ptr<const Owned>> sources;  // ours, until cancelled
    wl_proxy* owned_source = nullptr;                           // the one set last
    // Names of the globals to bind, 0 until seen; only the first seat announced is kept.
    std::uint32_t manager_name = 0, seat_name = 0;
    std::uint32_t manager_version = 0;
    // Set by the device's finished event; the loop then ends the connection.
    bool device_finished = false;

    Fd wake;       // a caller has posted a request
    Fd withdrawn;  // the selection changed (or the connection ended): a read in progress ends
    // Runs loop; the front object's destructor joins it.
    std::thread thread;

    // Shared with the callers.
    mutable std::mutex mutex;
    // Run in order of posting by run_requests on the Wayland thread.
    std::deque<std::function<void()>> requests;
    std::vector<std::string> selection_types;  // of the current selection of another client
    std::shared_ptr<const Owned> owned;        // ours is the selection (set, not yet cancelled)
    // Bumped by every selection event and by end; readers snapshot it and compare to learn that
    // the selection moved under them.
    std::atomic<std::uint64_t> changes{0};
    // Goes false once, in end, and never comes back; post, offers, read and replace all refuse
    // after it.
    std::atomic<bool> alive{true};
    // Set only by the front object's destructor; loop and run_requests stop at their next check.
    bool stopping = false;
    // Detached writer threads running now; on_send refuses a send past limits.max_writers.
    std::atomic<std::size_t> writers{0};
    ChangeListeners listeners;
    // Round trips to the compositor asked for and answered (answers come in order).
    std::uint64_t syncs_asked = 0, syncs_done = 0;
    // Woken by on_synced and by end, for still_selected.
    std::condition_variable synced;

    // One session at a time.
    std::mutex gate_mutex;
    std::condition_variable gate_closed;
    // True from try_open until that session is destroyed.
    bool gate_open = false;

    // Runs once the last owner lets go, after the thread was joined or was never started; the
    // proxies go before the display is disconnected. A failed connect also lands here and
    // disconnects.
    ~Impl() {
        if (display) {
            if (selection) protocol->destroy_offer(selection->proxy);
            for (auto& [proxy, offer] : offers) protocol->destroy_offer(proxy);
            for (auto& [proxy, data] : sources) protocol->destroy_source(proxy);
            if (device) protocol->destroy_device(device);
            if (manager) protocol->destroy_manager(manager);
            if (seat) wl_seat_destroy(seat);
            if (registry) wl_registry_destroy(registry);
            wl_display_disconnect(display);
        }
    }

    // Runs on the Wayland thread; false when the thread has ended (the request is dropped).
    bool post(std::function<void()> request) {
        {
            const std::lock_guard lock(mutex);
            if (!alive.load() || stopping) return false;
            requests.push_back(std::move(request));
        }
        signal_event(wake.get());
        return true;
    }

    // Called on the Wayland thread: first the counter, so a woken reader already sees the new
    // value, then the reader wake-up, then the listeners.
    void changed() {
        changes.fetch_add(1);
        signal_event(withdrawn.get());
        listeners.notify();
    }

    // --- Wayland events (on the Wayland thread) ---

    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version) {
        // Whatever order the compositor lists the globals in, ext wins: a wlroots manager seen
        // first is overwritten, and one seen after ext is skipped.
        auto* self = static_cast<Impl*>(data);
        const std::string_view type = interface;
        if (type == ext_data_control_manager_v1_interface.name) {
            self->protocol = &ext_protocol;  // preferred over the wlroots one
            self->manager_name = name;
            self->manager_version = 1;
            self->protocol_name = std::string(type);
        } else if (type == zwlr_data_control_manager_v1_interface.name && self->protocol != &ext_protocol) {
            self->protocol = &wlr_protocol;
            self->manager_name = name;
            self->manager_version = 1;  // the clipboard only; version 2 adds the primary selection
            self->protocol_name = std::string(type);
        } else if (type == wl_seat_interface.name && !self->seat_name) {
            self->seat_name = name;
        }
        (void)registry;
        (void)version;
    }
    // Removals are ignored.
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registry_events{on_global, on_global_remove};

    // Types for an offer not in offers are dropped.
    static void on_offer_type(void* data, wl_proxy* proxy, const char* type) {
        auto* self = static_cast<Impl*>(data);
        const auto it = self->offers.find(proxy);
        if (it == self->offers.end()) return;
        auto& types = it->second->types;
        if (types.size() < max_offered_types && std::strlen(type) <= max_type_length) types.emplace_back(type);
    }
    static constexpr OfferEvents offer_events{on_offer_type};

    // The listener goes on at once, because the offer's types follow this event; the record stays
    // in offers until a selection event takes it or the destructor destroys it.
    static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
        auto* self = static_cast<Impl*>(data);
        auto record = std::make_unique<Offer>();
        record->proxy = offer;
        listen(offer, offer_events, self);
        self->offers[offer] = std::move(record);
    }

    // Moves ownership out of offers; null for a null proxy, meaning the selection was cleared, or
    // for an offer we never recorded.
    std::unique_ptr<Offer> take_offer(wl_proxy* proxy) {
        if (!proxy) return nullptr;
        const auto it = offers.find(proxy);
        if (it == offers.end()) return nullptr;
        auto offer = std::move(it->second);
        offers.erase(it);
        return offer;
    }

    // The old selection's offer is destroyed before the new one is taken; an empty proxy leaves no
    // selection and no types. changed() fires for every such event, so a read of the old selection
    // fails.
    static void on_selection(void* data, wl_proxy*, wl_proxy* proxy) {
        auto* self = static_cast<Impl*>(data);
        if (self->selection) self->protocol->destroy_offer(self->selection->proxy);
        self->selection = self->take_offer(proxy);
        {
            const std::lock_guard lock(self->mutex);
            self->selection_types = self->selection ? self->selection->types : std::vector<std::string>{};
        }
        self->changed();
    }
    // The primary selection is not used: any offer for it is destroyed at once.
    static void on_primary_selection(void* data, wl_proxy*, wl_proxy* proxy) {
        auto* self = static_cast<Impl*>(data);
        if (auto offer = self->take_offer(proxy)) self->protocol->destroy_offer(offer->proxy);
    }
    static void on_finished(void* data, wl_proxy*) { static_cast<Impl*>(data)->device_finished = true; }
    static constexpr DeviceEvents device_events{on_data_offer, on_selection, on_finished, on_primary_selection};

    // The Fd takes the descriptor first, so every early return closes it and the requesting client
    // sees end of data. The type must match a served type exactly, case included.
    static void on_send(void* data, wl_proxy* source, const char* type, std::int32_t raw_fd) {
        auto* self = static_cast<Impl*>(data);
        Fd fd(raw_fd);
        const auto it = self->sources.find(source);
        if (it == self->sources.end()) return;
        std::shared_ptr<const Bytes> bytes;
        for (const auto& [served_type, served] : it->second->served)
            if (served_type == type) bytes = served;
        if (!bytes) return;
        // fetch_add returns the count before this send, so with max_writers 4 a fifth concurrent
        // send is refused and the count is restored.
        if (self->writers.fetch_add(1) >= self->limits.max_writers) {
            self->writers.fetch_sub(1);
            return;
        }
        try {
            std::thread([fd = std::move(fd), bytes = std::move(bytes), limits = self->limits,
                         weak = self->weak_from_this()]() mutable {
                write_all(std::move(fd), std::move(bytes), limits);
                if (const auto alive = weak.lock()) alive->writers.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            self->writers.fetch_sub(1);
        }
    }
    // The source's data goes with it; only when it was the source set last does the ownership of
    // the selection end, and reads then use the foreign selection's types.
    static void on_cancelled(void* data, wl_proxy* source) {
        auto* self = static_cast<Impl*>(data);
        self->sources.erase(source);
        self->protocol->destroy_source(source);
        if (source == self->owned_source) {
            self->owned_source = nullptr;
            const std::lock_guard lock(self->mutex);
            self->owned.reset();
        }
    }
    static constexpr SourceEvents source_events{on_send, on_cancelled};

    // --- the Wayland thread ---

    void run_requests() {
        // Takes one request at a time under the lock and runs it unlocked, so a request may post
        // or take the lock itself.
        for (;;) {
            std::function<void()> request;
            {
                const std::lock_guard lock(mutex);
                if (requests.empty() || stopping) return;
                request = std::move(requests.front());
                requests.pop_front();
            }
            request();
        }
    }

    // One cycle per turn: dispatch queued events, flush, poll the display and the wake eventfd
    // with no timeout, read or cancel the read, dispatch. Requests run last, after the events just
    // read.
    void loop() {
        const int display_fd = wl_display_get_fd(display);
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (stopping) return;
            }
            while (wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) return end();
            // EAGAIN means the socket is full; the rest goes out at a later flush.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                return end();
            }
            pollfd fds[] = {{display_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            // On EINTR the revents stay 0, so the code below cancels the read and the loop goes
            // round again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                return end();
            }
            // A prepared read must end in either read_events or cancel_read, never neither.
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(display) < 0) return end();
            } else {
                wl_display_cancel_read(display);
                if (fds[0].revents & (POLLHUP | POLLERR)) return end();
            }
            // A finished device can take no more requests, so it ends the connection like a broken
            // socket.
            if (wl_display_dispatch_pending(display) < 0 || device_finished) return end();
            // Running requests after the dispatch lets receive see a change counter that counts
            // every selection event read in this turn.
            if (fds[1].revents & POLLIN) {
                drain_event(wake.get());
                run_requests();
            }
        }
    }

    // The compositor has gone (or our connection broke): no selection, no reads.
    void end() {
        {
            // alive goes false under the mutex that post takes, so no request is queued after
            // this; clearing the queue destroys the pending ones and closes their pipe ends.
            const std::lock_guard lock(mutex);
            alive.store(false);
            selection_types.clear();
            owned.reset();
            requests.clear();
        }
        // Wakes still_selected waiters, who then see alive false; changed() makes transfers in
        // progress fail as withdrawn.
        synced.notify_all();
        changed();
    }

    // The compositor answers syncs in the order asked, so a count of answers is enough to know
    // which ticket came back.
    static void on_synced(void* data, wl_callback* callback, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        wl_callback_destroy(callback);
        {
            const std::lock_guard lock(self->mutex);
            ++self->syncs_done;
        }
        self->synced.notify_all();
    }
    static constexpr wl_callback_listener sync_events{on_synced};

    // Whether the selection is still the one a read began with once the
    // compositor has answered a round trip asked for now: an owner that goes
    // away or withdraws its offer while we read closes its end of the pipe
    // before the compositor has told us, and what came is then cut short.
    bool still_selected(std::uint64_t seen) {
        // Takes ticket n+1 and posts a sync; because the compositor answers in order, a selection
        // event sent before that answer is dispatched before on_synced. E.g. with syncs_asked at 3
        // the ticket is 4, and once syncs_done reaches 4 with changes still equal to seen the read
        // stands. A wait past limits.silence, or a refused post, gives false.
        std::unique_lock lock(mutex);
        const std::uint64_t ticket = ++syncs_asked;
        lock.unlock();
        const bool posted = post([this] { wl_callback_add_listener(wl_display_sync(display), &sync_events, this); });
        lock.lock();
        if (posted) synced.wait_for(lock, limits.silence, [&] { return syncs_done >= ticket || !alive.load(); });
        return alive.load() && syncs_done >= ticket && changes.load() == seen;
    }

    // --- requests from the callers (run on the Wayland thread) ---

    void set_selection(std::shared_ptr<const Owned> data) {
        // The data is recorded in sources before the selection is set, so a send that follows
        // finds it; earlier sources stay until the compositor cancels them.
        wl_proxy* source = protocol->create_source(manager);
        listen(source, source_events, this);
        for (const auto& [type, bytes] : data->served) protocol->offer_type(source, type.c_str());
        sources[source] = std::move(data);
        owned_source = source;
        protocol->set_selection(device, source);
    }

    void receive(std::uint64_t seen, std::string type, std::shared_ptr<Fd> fd) {
        // The selection that the caller saw is still the selection: ask its owner.
        if (selection && changes.load() == seen) protocol->receive(selection->proxy, type.c_str(), fd->get());
        fd->reset();  // our end of the pipe goes; the owner holds its own copy
    }
};

namespace {

// Data in every type we serve for the entries: text becomes one UTF-8 buffer shared by all five
// text types, PNG is served as it is, and a DIB becomes a BMP file. One DIB that cannot be
// converted fails the whole set; the entries are kept as given so reads of our own selection
// return them unchanged.
std::optional<Owned> served_form(std::span<const ClipboardEntry> entries) {
    Owned owned;
    owned.entries.assign(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        switch (entry.format) {
        case ClipboardFormat::unicode_text: {
            const std::string text = text::utf8_from_utf16le(entry.data);
            const auto utf8 = std::make_shared<const Bytes>(text.begin(), text.end());
            for (const auto type : text_types) owned.served.emplace_back(std::string(type), utf8);
            break;
        }
        case ClipboardFormat::png:
            owned.served.emplace_back("image/png", std::make_shared<const Bytes>(entry.data));
            break;
        case ClipboardFormat::dib_v5: {
            auto file = bmp_file_from_dib(entry.data);
            if (!file) return std::nullopt;
            owned.served.emplace_back("image/bmp", std::make_shared<const Bytes>(std::move(*file)));
            break;
        }
        }
    }
    return owned;
}

// The clipboard's text form of a transfer in one of the text types.
Bytes unicode_text_of(std::string_view type, const Bytes& data) {
    // STRING is taken as Latin-1, one code point per byte; every other text type is taken as
    // already UTF-8.
    std::string utf8;
    if (type == "STRING") {
        for (const auto byte : data) text::append_utf8(utf8, byte);  // Latin-1
    } else {
        utf8.assign(data.begin(), data.end());
    }
    return text::utf16le_from_utf8(utf8);
}

// Holds the shared state for one caller; its destructor closes the gate that try_open opened and
// wakes an opener waiting for it.
class DataControlSession final : public ClipboardSession {
public:
    // The gate is already open when this is built; try_open opens it just before.
    explicit DataControlSession(std::shared_ptr<WaylandDataControl::Impl> impl) : impl_(std::move(impl)) {}
    ~DataControlSession() override {
        {
            const std::lock_guard lock(impl_->gate_mutex);
            impl_->gate_open = false;
        }
        impl_->gate_closed.notify_all();
    }

    // While we own the selection the answer comes from our entries, not from the types the
    // compositor listed.
    Result<bool> offers(ClipboardFormat format) override {
        const std::lock_guard lock(impl_->mutex);
        if (!impl_->alive.load()) return fail("clipboard: the compositor has gone");
        if (impl_->owned) {
            for (const auto& entry : impl_->owned->entries)
                if (entry.format == format) return true;
            return false;
        }
        return !offered_type(format).empty();
    }

    // Drains stale wake-ups first so poll in transfer does not return at once on an old signal;
    // the type and the change snapshot are taken under one lock, so they belong to the same
    // selection.
    Result<Bytes> read(ClipboardFormat format) override {
        drain_event(impl_->withdrawn.get());
        std::string type;
        std::uint64_t seen = 0;
        {
            const std::lock_guard lock(impl_->mutex);
            if (!impl_->alive.load()) return fail("clipboard: the compositor has gone");
            if (impl_->owned) {
                for (const auto& entry : impl_->owned->entries)
                    if (entry.format == format) return entry.data;
                return fail("clipboard: no such format in our own selection");
            }
            type = offered_type(format);
            seen = impl_->changes.load();
        }
        // The message names the best type of the format, e.g. "text/plain;charset=utf-8" for text.
        if (type.empty()) return fail("clipboard: not offered: " + std::string(types_of(format).front()));
        auto data = transfer(type, seen);
        if (!data) return fail(data.error());
        if (format == ClipboardFormat::unicode_text) return unicode_text_of(type, *data);
        if (format == ClipboardFormat::dib_v5) {
            auto dib = dib_from_bmp_file(*data);
            if (!dib) return fail("clipboard: the image/bmp data is not a BMP file");
            return std::move(*dib);
        }
        // Only PNG treats empty data as a failure; empty text is returned as an empty result.
        if (data->empty()) return fail("clipboard: no image/png data came from the owner");
        return data;
    }

    // The conversion runs before the lock, so a bad DIB fails without touching the current
    // selection.
    Status replace(std::span<const ClipboardEntry> entries) override {
        auto form = served_form(entries);
        if (!form) return fail("clipboard: the bitmap is not a packed DIB");
        auto owned = std::make_shared<const Owned>(std::move(*form));
        {
            const std::lock_guard lock(impl_->mutex);
            if (!impl_->alive.load()) return fail("clipboard: the compositor has gone");
            impl_->owned = owned;  // reads from now on see it, before the compositor has
        }
        // If the post is refused, end has already cleared owned, so the value set above does not
        // outlive the connection.
        const bool posted = impl_->post([impl = impl_.get(), owned] { impl->set_selection(owned); });
        if (!posted) return fail("clipboard: the compositor has gone");
        return {};
    }

private:
    // Under impl_->mutex: the best type of the format that the selection offers.
    std::string offered_type(ClipboardFormat format) const {
        // The offered spelling is returned, not ours, because receive must name the type exactly
        // as offered. E.g. an offer of "TEXT" and "text/plain;charset=UTF-8" gives the latter.
        for (const auto wanted : types_of(format))
            for (const auto& offered : impl_->selection_types)
                if (same_type(offered, wanted)) return offered;
        return {};
    }

    // The read end stays here; the write end is shared with the request, because it must live
    // until the Wayland thread has handed it to the owner.
    Result<Bytes> transfer(const std::string& type, std::uint64_t seen) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail("clipboard: no pipe: " + text::os_error_text(errno));
        Fd in(ends[0]);
        auto out = std::make_shared<Fd>(ends[1]);
        ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
        // The Wayland thread hands the write end to the owner and closes ours;
        // a request that never runs closes it when dropped.
        if (!impl_->post([impl = impl_.get(), seen, type, out] { impl->receive(seen, type, out); }))
            return fail("clipboard: the compositor has gone");
        // Our copy of the write end must go, or the read end never sees end of data.
        out.reset();
        const auto& limits = impl_->limits;
        // ceiling bounds the whole transfer, silence each wait for more bytes from the owner.
        const auto deadline = clock::now() + limits.ceiling;
        Bytes data;
        // 64 KiB on the stack per read call.
        std::uint8_t chunk[64 * 1024];
        for (;;) {
            pollfd fds[] = {{in.get(), POLLIN, 0}, {impl_->withdrawn.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_timeout(deadline, limits.silence));
            if (ready < 0 && errno == EINTR) continue;
            // Checked after every wake-up, timeouts included, so a change wins over a slow or
            // silent owner.
            if (impl_->changes.load() != seen) return fail("clipboard: the offer was withdrawn during the read");
            if (ready <= 0) {
                return fail(clock::now() >= deadline ? "clipboard: the transfer took too long"
                                                     : "clipboard: the owner sent nothing in time");
            }
            if (fds[1].revents & POLLIN) drain_event(impl_->withdrawn.get());  // a change before ours was seen
            // POLLHUP and POLLERR also lead to a read, which returns 0 or an error and ends the
            // loop.
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const auto n = ::read(in.get(), chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return fail("clipboard: the transfer failed: " + text::os_error_text(errno));
            if (n == 0) break;
            // Checked before appending: with max_bytes 1 MiB and 1 MiB less 10 bytes already read,
            // a 64 KiB chunk fails the transfer.
            if (data.size() + static_cast<std::size_t>(n) > limits.max_bytes)
                return fail("clipboard: the transfer is larger than allowed");
            data.insert(data.end(), chunk, chunk + n);
        }
        // End of data alone does not prove a whole transfer: an owner that quit also closes its
        // end.
        if (!impl_->still_selected(seen)) return fail("clipboard: the offer was withdrawn during the read");
        return data;
    }

    std::shared_ptr<WaylandDataControl::Impl> impl_;
};

}  // namespace

// Two round trips: the first collects the globals and fails without a data-control manager or a
// seat; the second, after the device exists, brings the current selection. Any early nullptr drops
// impl, whose destructor disconnects the display.
std::shared_ptr<WaylandDataControl> WaylandDataControl::connect(const char* display_name, DataControlLimits limits) {
    wl_display* display = wl_display_connect(display_name);
    if (!display) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->display = display;
    impl->limits = limits;
    impl->registry = wl_display_get_registry(display);
    wl_registry_add_listener(impl->registry, &Impl::registry_events, impl.get());
    if (!roundtrip(display, limits.silence) || !impl->protocol || !impl->seat_name) return nullptr;
    // The seat is bound at version 1.
    impl->seat = static_cast<wl_seat*>(wl_registry_bind(impl->registry, impl->seat_name, &wl_seat_interface, 1));
    impl->manager = static_cast<wl_proxy*>(
        wl_registry_bind(impl->registry, impl->manager_name, impl->protocol->manager, impl->manager_version));
    impl->device = impl->protocol->get_device(impl->manager, impl->seat);
    listen(impl->device, Impl::device_events, impl.get());
    // The current selection arrives with the device.
    if (!roundtrip(display, limits.silence) || impl->device_finished) return nullptr;
    // Created before the thread starts, so post and read never see an empty descriptor.
    impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->withdrawn = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->wake.get() < 0 || impl->withdrawn.get() < 0) return nullptr;
    try {
        // A raw pointer is enough: the object returned below owns impl and joins this thread
        // before letting it go.
        impl->thread = std::thread([raw = impl.get()] {
            pthread_setname_np(pthread_self(), "wl-clipboard");
            raw->loop();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::shared_ptr<WaylandDataControl>(new WaylandDataControl(std::move(impl)));
}

WaylandDataControl::WaylandDataControl(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Setting stopping and clearing the queue under the lock stop any further request; the wake makes
// poll in loop return, so it sees stopping at the top of its next turn.
WaylandDataControl::~WaylandDataControl() {
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->requests.clear();
    }
    signal_event(impl_->wake.get());
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string_view WaylandDataControl::protocol() const { return impl_->protocol_name; }

bool WaylandDataControl::connected() const { return impl_->alive.load(); }

// Null when the connection has ended, or when another session stays open for longer than
// open_wait.
std::unique_ptr<ClipboardSession> WaylandDataControl::try_open() {
    if (!impl_->alive.load()) return nullptr;
    std::unique_lock lock(impl_->gate_mutex);
    if (!impl_->gate_closed.wait_for(lock, open_wait, [this] { return !impl_->gate_open; })) return nullptr;
    impl_->gate_open = true;
    return std::make_unique<DataControlSession>(impl_);
}

// Always has a value here: the counter bumped by every selection event and by end.
std::optional<std::uint64_t> WaylandDataControl::change_count() { return impl_->changes.load(); }

std::shared_ptr<void> WaylandDataControl::subscribe_changes(std::function<void()> on_change) {
    return impl_->listeners.subscribe(std::move(on_change));
}

}  // namespace quillane::platform::linux_desktop
