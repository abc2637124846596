/* A selection owner for the data-control backend's tests, on the wlroots
 * protocol: offers one MIME type and answers each request for it as MODE says.
 *
 *     data_control_source MODE TYPE DATA
 *
 * serve     DATA, then the end of the transfer
 * silent    nothing, the pipe left open
 * endless   DATA over and over until the reader goes
 * withdraw  DATA, then the selection cleared, the pipe left open
 *
 * Writes "ready" on standard output once the selection is set, "sent" after
 * each answer it has finished; runs until killed. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

static struct zwlr_data_control_manager_v1 *manager;
static struct zwlr_data_control_device_v1 *device;
static struct wl_seat *seat;
static const char *mode, *type, *data;

static void global(void *unused, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
    (void)unused;
    (void)version;
    if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1);
    else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}
static void global_remove(void *unused, struct wl_registry *registry, uint32_t name) {
    (void)unused;
    (void)registry;
    (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

static int write_all(int fd, const char *bytes, size_t size) {
    while (size) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

static void send(void *unused, struct zwlr_data_control_source_v1 *source, const char *asked, int32_t fd) {
    (void)unused;
    (void)source;
    if (strcmp(asked, type) != 0) {
        close(fd);
        return;
    }
    if (strcmp(mode, "silent") == 0) return; /* fd kept open */
    if (strcmp(mode, "endless") == 0) {
        while (write_all(fd, data, strlen(data)) == 0) {
        }
        close(fd);
    } else {
        write_all(fd, data, strlen(data));
        if (strcmp(mode, "serve") == 0) close(fd);
    }
    if (strcmp(mode, "withdraw") == 0) {
        zwlr_data_control_device_v1_set_selection(device, NULL);
    }
    printf("sent\n");
    fflush(stdout);
}
static void cancelled(void *unused, struct zwlr_data_control_source_v1 *source) {
    (void)unused;
    zwlr_data_control_source_v1_destroy(source);
}
static const struct zwlr_data_control_source_v1_listener source_listener = {send, cancelled};

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: data_control_source MODE TYPE DATA\n");
        return 2;
    }
    mode = argv[1];
    type = argv[2];
    data = argv[3];
    signal(SIGPIPE, SIG_IGN);
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) return 1;
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager || !seat) return 1;
    device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    struct zwlr_data_control_source_v1 *source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
    zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_device_v1_set_selection(device, source);
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
