// Test equipment: asks an X11 window to close, as a window manager's close
// button does (a WM_DELETE_WINDOW client message), which xdotool cannot.
//
//   x11_close_request WINDOW_ID

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Interns the named atom, creating it if the server has none yet (only_if_exists is 0). A null
// reply, for example after a connection error, yields XCB_ATOM_NONE instead of a crash; free is
// correct because xcb allocates replies with malloc.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x11_close_request WINDOW_ID\n");
        return 2;
    }
    // Base 0 accepts decimal as well as 0x-prefixed hexadecimal ids; text that does not parse
    // becomes window 0.
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "x11_close_request: cannot open the display\n");
        return 1;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 selects the data32 layout: slot 0 carries the protocol atom and slot 1 the
    // timestamp.
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With propagate 0 and an empty event mask, the event goes to the client that created the
    // window. The checked form lets xcb_request_check report an error such as a bad window id as
    // exit code 1.
    xcb_void_cookie_t sent =
        xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_generic_error_t* error = xcb_request_check(c, sent);
    const int rc = error ? 1 : 0;
    if (error) std::fprintf(stderr, "x11_close_request: X error %d\n", error->error_code);
    std::free(error);
    xcb_disconnect(c);
    return rc;
}
