/* Prints one line for every change of the CLIPBOARD selection's owner on the
 * display in $DISPLAY, as the X server reports it through XFixes:
 *
 *     <CLOCK_MONOTONIC seconds> <new owner window, 0 for none>
 *
 * The time is taken when the event is read, so it is comparable with
 * time.monotonic() of a Python script on the same machine. The first line,
 * "ready", comes once the events are selected: changes after it are all
 * reported. Used by bench/two_devices_latency.py as the end mark of a copy's
 * arrival. Runs until its standard output is closed or the display goes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

int main(void) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "selection_changes: cannot open the display\n");
        return 1;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) {
        fprintf(stderr, "selection_changes: no XFixes on the display\n");
        return 1;
    }
    xcb_xfixes_query_version_reply_t* version =
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), NULL);
    free(version);

    const char name[] = "CLIPBOARD";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
    if (!atom) {
        fprintf(stderr, "selection_changes: no CLIPBOARD atom\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, NULL);
    xcb_void_cookie_t selected = xcb_xfixes_select_selection_input_checked(
        c, window, atom->atom,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_generic_error_t* error = xcb_request_check(c, selected);
    if (error) {
        fprintf(stderr, "selection_changes: XFixes refused the selection input\n");
        return 1;
    }
    free(atom);
    printf("ready\n");
    fflush(stdout);

    const uint8_t notify = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)) != NULL; free(event)) {
        if ((event->response_type & 0x7f) != notify) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const xcb_xfixes_selection_notify_event_t* n = (const xcb_xfixes_selection_notify_event_t*)event;
        if (printf("%lld.%09ld %u\n", (long long)now.tv_sec, now.tv_nsec, (unsigned)n->owner) < 0 ||
            fflush(stdout) != 0)
            break;
    }
    xcb_disconnect(c);
    return 0;
}
