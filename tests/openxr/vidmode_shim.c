/* Preloaded into hello_xr for its OpenGL run: its window code asks the X
 * server for the screen's video modes through the XFree86-VidMode
 * extension, which Xvfb lacks, and reads the first mode whether the call
 * succeeded or not. This answers with the one mode the screen has, of its
 * size at 60 Hz, as an X server with the extension would. Nothing else of
 * X is replaced: no mode is ever switched to in a window that is not full
 * screen. */
#include <X11/Xlib.h>

#include <stdint.h>
#include <stdlib.h>

/* The extension's mode line, as its library lays it out. */
typedef struct {
    unsigned int dotclock;
    unsigned short hdisplay, hsyncstart, hsyncend, htotal, hskew;
    unsigned short vdisplay, vsyncstart, vsyncend, vtotal;
    unsigned int flags;
    int privsize;
    int32_t* private_data;
} ModeInfo;

__attribute__((visibility("default"))) Bool XF86VidModeGetAllModeLines(Display* display, int screen, int* count,
                                                                       ModeInfo*** modes) {
    /* One block, pointers first, as the library allocates it: the caller
     * frees it with XFree, which is free. */
    ModeInfo** list = calloc(1, sizeof(ModeInfo*) + sizeof(ModeInfo));
    if (list == NULL) return False;
    ModeInfo* mode = (ModeInfo*)(list + 1);
    mode->hdisplay = mode->hsyncstart = mode->hsyncend = (unsigned short)DisplayWidth(display, screen);
    mode->vdisplay = mode->vsyncstart = mode->vsyncend = (unsigned short)DisplayHeight(display, screen);
    mode->htotal = mode->hdisplay;
    mode->vtotal = mode->vdisplay;
    /* kHz: htotal * vtotal * 60 Hz. */
    mode->dotclock = (unsigned int)((uint64_t)mode->htotal * mode->vtotal * 60 / 1000);
    list[0] = mode;
    *count = 1;
    *modes = list;
    return True;
}
