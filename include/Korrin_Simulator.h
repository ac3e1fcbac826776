/*
 * Korrin Simulator host library: public C interface.
 *
 * A host application on the PC loads Korrin_Simulator.dll to read the live
 * state of a VR device (a headset and two controllers). The library fetches
 * the whole device state from the device-side server every 6 ms on a thread of
 * its own and answers the functions below from its latest copy.
 *
 * Every query answers with its zero value (false, 0, 0.0f, an all-zero
 * AxisValue, or no copy at all) while no session is active, that is before
 * KRN_Init_S has returned 0 and after KRN_Quit_S.
 *
 * The records below are the wire records: their layout in memory is their
 * layout on the wire (little-endian, natural alignment). Sizes and offsets are
 * pinned by the assertions at the end of this file.
 *
 * Usable from C99 and later and from C++11 and later.
 */
#ifndef KORRIN_SIMULATOR_H
#define KORRIN_SIMULATOR_H

#include <stddef.h>
#include <stdint.h>

/* The release this header belongs to. CMake refuses to configure when these
 * differ from the project's version, so they can't drift apart. */
#define KRN_VERSION_MAJOR 1
#define KRN_VERSION_MINOR 0
#define KRN_VERSION_PATCH 0
#define KRN_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#if defined(KRN_BUILDING_LIBRARY)
#define KRN_API __declspec(dllexport)
#else
#define KRN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KRN_API __attribute__((visibility("default")))
#else
#define KRN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Device types accepted by the queries. */
#define KRN_DEVICE_HEADSET 1
#define KRN_DEVICE_CONTROLLER_0 2
#define KRN_DEVICE_CONTROLLER_1 3

/* KRN_Init_S modes: 0 reaches the device over USB through the debug bridge,
 * every other value over the network at the address given. */
#define KRN_MODE_USB 0
#define KRN_MODE_NETWORK 1

/* KRN_Init_S result codes. */
#define KRN_INIT_OK 0
#define KRN_INIT_NETWORK_START_FAILED 1
#define KRN_INIT_ALREADY_ACTIVE 2
#define KRN_INIT_NO_USB_DEVICE 3
#define KRN_INIT_NO_REPLY 4
#define KRN_INIT_BAD_ADDRESS 5

/* The key KRN_GetParameters_S knows, and the smallest buffer it serves. */
#define KRN_KEY_RENDER_MODEL_NAME "GetRenderModelName"
#define KRN_PARAMETER_BUFFER_MIN 30u

/* The 24-byte request the library sends at the start of every exchange. */
typedef struct SyncRequest {
    uint8_t requestPrefix[4]; /* 0x5B 0x72 0x0A 0x00 */
    int32_t originModel;      /* the pose origin the host asked for */
    uint8_t reserved[16];     /* all zero */
} SyncRequest;

/* One pose as the server made it; handed to the host whole. */
typedef struct PoseRecord {
    uint8_t leadingBytes[12];  /* carried unchanged */
    float poseMatrix[16];      /* in the order the server sends them */
    uint8_t middleBytes[64];   /* carried unchanged */
    int32_t originModel;       /* origin this pose was made for */
    uint8_t trailingBytes[32]; /* carried unchanged */
} PoseRecord;

typedef struct DeviceStatus {
    uint8_t connected; /* 0 false, any other value true */
    uint8_t alignment[3];
    int32_t degreeOfFreedom;
    float batteryPercentage;
} DeviceStatus;

typedef struct AxisValue {
    float x;
    float y;
} AxisValue;

typedef struct ControllerState {
    DeviceStatus status;
    uint8_t pressed[12]; /* input slots 0 to 11 */
    uint8_t touched[2];  /* input slots 0 and 1 */
    uint8_t alignment[2];
    AxisValue axes[2];        /* input slots 0 and 1 */
    char renderModelName[32]; /* NUL-ended unless it is 32 characters long */
} ControllerState;

typedef struct EventRecord {
    int32_t type;
    uint8_t payload[28]; /* carried unchanged */
} EventRecord;

/* The 728-byte reply: the whole device state and at most one new event. */
typedef struct SimulatorState {
    PoseRecord poses[3];
    DeviceStatus headset;           /* device type 1 */
    ControllerState controllers[2]; /* device types 2 and 3 */
    uint8_t eventPending;           /* nonzero: event holds a new event */
    uint8_t alignment[3];
    EventRecord event;
} SimulatorState;

/* Receives every diagnostic text of the library, NUL-terminated, on the
 * thread that produced it. The text is valid only during the call. */
typedef void (*PrintCallback)(const char* text);

/* Installs the diagnostic callback; null removes it. Any thread, any time. */
KRN_API void SetPrintCallback(PrintCallback callback);

/* Starts a session. mode 0: USB through the debug bridge (address is not
 * read); any other mode: network, address is a dotted-decimal IPv4 text.
 * Returns 0 once the first reply has been applied, 1 when the network layer
 * failed to start, 2 when a session is already active (nothing changes),
 * 3 when the debug bridge lists no device, 4 when no reply came within about
 * one second, 5 when the address is empty or not an IPv4 address. */
KRN_API int32_t KRN_Init_S(int32_t mode, const char* address);

/* Ends the session, if any. Returns without waiting for the sync thread;
 * the thread delivers "receive thread Quit!" when it has ended. */
KRN_API void KRN_Quit_S(void);

/* Copies the pose records whose originModel equals originModel into
 * poseArray[0..poseCount-1] (at most 3); an element whose record names
 * another origin is left untouched. Naming an origin other than the current
 * one requests it from the device and copies nothing in this call.
 * No session: does nothing. */
KRN_API void KRN_GetSyncPose_S(int32_t originModel, PoseRecord* poseArray, uint32_t poseCount);

/* Controller inputs (deviceType 2 or 3; input ids 0-9, 16, 17). The byte
 * results are the stored bytes themselves: any nonzero value is true.
 * No session, another device type or an id without a slot: 0 / (0, 0). */
KRN_API uint8_t KRN_GetInputButtonState_S(int32_t deviceType, int32_t inputId);
KRN_API uint8_t KRN_GetInputTouchState_S(int32_t deviceType, int32_t inputId);
KRN_API AxisValue KRN_GetInputAnalogAxis_S(int32_t deviceType, int32_t inputId);

/* Device status (deviceType 1, 2 or 3), as the device reported it.
 * No session or another device type: 0 / 0 / 0.0f. */
KRN_API uint8_t KRN_IsDeviceConnected_S(int32_t deviceType);
KRN_API int32_t KRN_GetDegreeOfFreedom_S(int32_t deviceType);
KRN_API float KRN_GetDeviceBatteryPercentage_S(int32_t deviceType);

/* With key "GetRenderModelName" and deviceType 2 or 3, copies the
 * controller's render model name (cut to bufferSize - 1 characters, always
 * NUL-ended) and returns the full name length. bufferSize must be at least
 * 30. No session, another key or device type, a null buffer or a smaller
 * size: returns 0 and leaves the buffer as it was. */
KRN_API uint32_t KRN_GetParameters_S(int32_t deviceType, const char* key, char* buffer, uint32_t bufferSize);

/* Takes the oldest queued event into *record and returns 1; returns 0 when
 * the queue is empty or no session is active (nothing is written then). */
KRN_API uint8_t KRN_PollEventQueue_S(EventRecord* record);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout pins: the records are the wire format, so any change in size or
 * offset is a protocol break and must fail the build. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KRN_LAYOUT_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KRN_LAYOUT_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define KRN_LAYOUT_ASSERT(cond, name) typedef char krn_layout_##name[(cond) ? 1 : -1]
#endif

KRN_LAYOUT_ASSERT(sizeof(SyncRequest) == 24, request_size);
KRN_LAYOUT_ASSERT(offsetof(SyncRequest, requestPrefix) == 0, request_prefix);
KRN_LAYOUT_ASSERT(offsetof(SyncRequest, originModel) == 4, request_origin);
KRN_LAYOUT_ASSERT(offsetof(SyncRequest, reserved) == 8, request_reserved);

KRN_LAYOUT_ASSERT(sizeof(PoseRecord) == 176, pose_size);
KRN_LAYOUT_ASSERT(offsetof(PoseRecord, leadingBytes) == 0, pose_leading);
KRN_LAYOUT_ASSERT(offsetof(PoseRecord, poseMatrix) == 12, pose_matrix);
KRN_LAYOUT_ASSERT(offsetof(PoseRecord, middleBytes) == 76, pose_middle);
KRN_LAYOUT_ASSERT(offsetof(PoseRecord, originModel) == 140, pose_origin);
KRN_LAYOUT_ASSERT(offsetof(PoseRecord, trailingBytes) == 144, pose_trailing);

KRN_LAYOUT_ASSERT(sizeof(DeviceStatus) == 12, status_size);
KRN_LAYOUT_ASSERT(offsetof(DeviceStatus, connected) == 0, status_connected);
KRN_LAYOUT_ASSERT(offsetof(DeviceStatus, alignment) == 1, status_alignment);
KRN_LAYOUT_ASSERT(offsetof(DeviceStatus, degreeOfFreedom) == 4, status_dof);
KRN_LAYOUT_ASSERT(offsetof(DeviceStatus, batteryPercentage) == 8, status_battery);

KRN_LAYOUT_ASSERT(sizeof(AxisValue) == 8, axis_size);
KRN_LAYOUT_ASSERT(offsetof(AxisValue, x) == 0, axis_x);
KRN_LAYOUT_ASSERT(offsetof(AxisValue, y) == 4, axis_y);

KRN_LAYOUT_ASSERT(sizeof(ControllerState) == 76, controller_size);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, status) == 0, controller_status);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, pressed) == 12, controller_pressed);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, touched) == 24, controller_touched);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, alignment) == 26, controller_alignment);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, axes) == 28, controller_axes);
KRN_LAYOUT_ASSERT(offsetof(ControllerState, renderModelName) == 44, controller_name);

KRN_LAYOUT_ASSERT(sizeof(EventRecord) == 32, event_size);
KRN_LAYOUT_ASSERT(offsetof(EventRecord, type) == 0, event_type);
KRN_LAYOUT_ASSERT(offsetof(EventRecord, payload) == 4, event_payload);

KRN_LAYOUT_ASSERT(sizeof(SimulatorState) == 728, state_size);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, poses) == 0, state_poses);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, headset) == 528, state_headset);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, controllers) == 540, state_controllers);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, eventPending) == 692, state_event_pending);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, alignment) == 693, state_alignment);
KRN_LAYOUT_ASSERT(offsetof(SimulatorState, event) == 696, state_event);

#undef KRN_LAYOUT_ASSERT

#endif /* KORRIN_SIMULATOR_H */
