/* Waits until three points of the screen show one colour, read from the X
 * server, and prints the CLOCK_MONOTONIC time (ns) it first saw them so.
 * The same definition of "painted" for every program the benchmark runs.
 *
 *   paint_probe RRGGBB TIMEOUT_MS X1 Y1 X2 Y2 X3 Y3
 *
 * Prints "ready" once connected, then the time; exits 1 on timeout. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 9) {
        fprintf(stderr, "usage: %s RRGGBB TIMEOUT_MS X1 Y1 X2 Y2 X3 Y3\n", argv[0]);
        return 2;
    }
    unsigned long want = strtoul(argv[1], NULL, 16);
    long long deadline = now_ns() + atoll(argv[2]) * 1000000LL;
    int xs[3], ys[3];
    for (int i = 0; i < 3; ++i) {
        xs[i] = atoi(argv[3 + 2 * i]);
        ys[i] = atoi(argv[4 + 2 * i]);
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "paint_probe: no display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    printf("ready\n");
    fflush(stdout);
    struct timespec pause = {0, 2000000}; /* 2 ms between looks */
    for (;;) {
        long long seen = now_ns();
        int matched = 0;
        for (int i = 0; i < 3; ++i) {
            XImage* image = XGetImage(display, root, xs[i], ys[i], 1, 1, AllPlanes, ZPixmap);
            if (!image)
                break;
            unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
            XDestroyImage(image);
            if (pixel != want)
                break;
            ++matched;
        }
        if (matched == 3) {
            printf("%lld\n", seen);
            return 0;
        }
        if (seen > deadline)
            return 1;
        nanosleep(&pause, NULL);
    }
}
