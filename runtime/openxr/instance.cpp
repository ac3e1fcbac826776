// The handle table, paths, the instance, the system, events and
// the string functions.
#include "api.h"
#include "device.h"
#include "graphics.h"
#include "paths.h"
#include "platform/host_os.h"
#include "openxr_later.h"
#include "runtime.h"

#include <openxr/openxr_reflection.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace krnxr {
namespace {

// Owns each object: a Register puts one in, and the erase in Unregister destroys it, so a raw
// Object pointer is good only while the lock is held and the handle stays registered. The table
// and the variables around it have no lock of their own; the functions that use them assert that
// the runtime's lock is held.
std::unordered_map<uint64_t, std::unique_ptr<Object>> g_objects;
// Only ever incremented, so a handle value is not reused: a handle kept after its object was
// destroyed finds nothing instead of a newer object.
uint64_t g_nextHandle = 0x4b52000000000000ull;  // recognisable in a debugger
// The handle of the one live instance, or 0 when there is none. xrCreateInstance uses it to refuse
// a second instance, and xrDestroyInstance sets it back to 0.
uint64_t g_instance = 0;
// The objects found last, by the low bits of their handles (which are
// numbered in turn): an application names the same few handles call after
// call, and the table's own lookup, a division by its bucket count, costs
// more than the rest of a cheap call. An entry goes when its object does.
struct Found {
    // 0 marks an empty slot, which is why Find must turn away handle 0 before it compares.
    uint64_t handle = 0;
    // Borrowed from g_objects. Unregister clears the slot before the object is freed, so it does
    // not dangle.
    Object* object = nullptr;
};
Found g_found[16];

// XrPath n is g_pathTexts[n - 1]; a deque, so that a text handed out stays
// where it is when more paths are made.
std::deque<std::string> g_pathTexts;
// The reverse of g_pathTexts. Both are shared by the whole process and nothing here removes from
// them, so an XrPath keeps its meaning when an instance is destroyed and another is made.
std::unordered_map<std::string, XrPath> g_pathIds;

// An extension this runtime offers. The name is a borrowed pointer, not a copy.
struct ExtensionOffer {
    const char* name;
    uint32_t version;
};

// The one source for both the enumeration and the check in xrCreateInstance, so that what is
// advertised and what is accepted come from the same list. It is built anew at each call, with one
// entry for each graphics API and the automation extension only when that is offered.
std::vector<ExtensionOffer> Extensions() {
    std::vector<ExtensionOffer> list = {
        {XR_MND_HEADLESS_EXTENSION_NAME, XR_MND_headless_SPEC_VERSION},
        {os::TimeExtensionName(), os::TimeExtensionVersion()},
        {XR_EXT_DEBUG_UTILS_EXTENSION_NAME, XR_EXT_debug_utils_SPEC_VERSION},
        {XR_EXT_LOCAL_FLOOR_EXTENSION_NAME, XR_EXT_local_floor_SPEC_VERSION},
        {XR_KHR_LOCATE_SPACES_EXTENSION_NAME, XR_KHR_locate_spaces_SPEC_VERSION},
        {XR_KHR_COMPOSITION_LAYER_DEPTH_EXTENSION_NAME, XR_KHR_composition_layer_depth_SPEC_VERSION},
        {XR_KHR_VISIBILITY_MASK_EXTENSION_NAME, XR_KHR_visibility_mask_SPEC_VERSION},
        {XR_FB_DISPLAY_REFRESH_RATE_EXTENSION_NAME, XR_FB_display_refresh_rate_SPEC_VERSION},
    };
    for (const GraphicsApi* api : GraphicsApis()) list.push_back({api->extension, api->version});
    if (AutomationOffered())
        list.push_back({XR_EXT_CONFORMANCE_AUTOMATION_EXTENSION_NAME, XR_EXT_conformance_automation_SPEC_VERSION});
    return list;
}

// NUL-terminated within `size` bytes, and not empty.
bool TerminatedText(const char* text, size_t size) {
    return text[0] != '\0' && std::memchr(text, '\0', size) != nullptr;
}

}  // namespace

// ---- handles

uint64_t Register(std::unique_ptr<Object> object) {
    // The caller must hold the runtime's lock. The handle is written into the object as well as
    // used as its key, so code that has only the object can name it, as xrDestroyInstance does
    // with inst->handle.
    KRNXR_ASSERT_LOCKED();
    // Incremented before use: the first handle ends in 01, and the start value itself is not
    // handed out.
    uint64_t handle = ++g_nextHandle;
    object->handle = handle;
    g_objects[handle] = std::move(object);
    // Moves at every insertion and every removal, so a value read earlier no longer matches once
    // the table has changed.
    ++g_objectsVersion;
    return handle;
}

// Removes this one object only. Children stay in the table with a parent that is gone, so a caller
// that tears down a tree has to unregister them itself.
void Unregister(uint64_t handle) {
    KRNXR_ASSERT_LOCKED();
    Found& found = g_found[handle % 16];
    // The slot may belong to another handle with the same low bits, in which case it is left
    // alone.
    if (found.handle == handle) found = Found{};
    g_objects.erase(handle);
    ++g_objectsVersion;
}

// Returns null for a handle that is unknown or destroyed and for one of another kind, so a session
// handle passed where an action set is wanted is refused. The caller holds the lock and must not
// keep the pointer after releasing it.
Object* Find(uint64_t handle, Kind kind) {
    KRNXR_ASSERT_LOCKED();
    // Handles 16 apart share a slot: those ending in 01 and 11 both use slot 1, and the one looked
    // up last holds it.
    Found& found = g_found[handle % 16];
    // Without this test, handle 0 would match an empty slot 0 and the null object in it would be
    // dereferenced below.
    if (handle == 0) return nullptr;  // XR_NULL_HANDLE, never an object's
    if (found.handle != handle) {
        auto it = g_objects.find(handle);
        if (it == g_objects.end()) return nullptr;
        // Points at the object itself, not at the map's node, so it stays good when the table
        // grows and rehashes. The entry is stored whatever the kind is; the kind is compared on
        // each call below.
        found = {handle, it->second.get()};
    }
    return found.object->kind == kind ? found.object : nullptr;
}

// Scans the whole table and returns the direct children only, in no particular order. The result
// is a copy of the handles, so a caller may unregister objects while it walks the list.
std::vector<uint64_t> Children(uint64_t parent, Kind kind) {
    KRNXR_ASSERT_LOCKED();
    std::vector<uint64_t> out;
    for (auto& [handle, object] : g_objects)
        if (object->kind == kind && object->parent == parent) out.push_back(handle);
    return out;
}

// For code that has no XrInstance at hand; null before an instance is created and after it is
// destroyed.
Instance* TheInstance() {
    KRNXR_ASSERT_LOCKED();
    return g_instance ? FindAs<Instance>(g_instance) : nullptr;
}

// Null for XR_NULL_HANDLE, for a destroyed instance and for a handle of another kind; the entry
// points turn that into XR_ERROR_HANDLE_INVALID.
Instance* CheckInstance(XrInstance instance) {
    KRNXR_ASSERT_LOCKED();
    return FindAs<Instance>(Raw(instance));
}

// True only for names the application asked for at xrCreateInstance, not for everything
// Extensions() offers.
bool Enabled(const Instance& instance, const char* extension) {
    for (const std::string& name : instance.extensions)
        if (name == extension) return true;
    return false;
}

// Takes an event structure of any type and stores it in a full-sized, zeroed buffer. Events leave
// through xrPollEvent in the order they were queued.
void QueueEvent(Instance& instance, const void* event, size_t size) {
    KRNXR_ASSERT_LOCKED();
    XrEventDataBuffer buffer{};
    // Copies no more than the buffer holds; for a shorter event the rest stays zero.
    std::memcpy(&buffer, event, size < sizeof buffer ? size : sizeof buffer);
    instance.events.push_back(buffer);
}

// ---- paths

XrPath PathOf(const std::string& text) {
    KRNXR_ASSERT_LOCKED();
    // Malformed text is refused before anything is stored, so each id belongs to a well-formed
    // path.
    if (!WellFormedPath(text)) return XR_NULL_PATH;
    auto it = g_pathIds.find(text);
    // The same text gets the same id each time, so two paths can be compared by their ids alone.
    if (it != g_pathIds.end()) return it->second;
    g_pathTexts.push_back(text);
    // Taken after the push, so the first path gets 1 and XR_NULL_PATH, which is 0, is never given
    // out.
    XrPath id = g_pathTexts.size();
    g_pathIds[text] = id;
    return id;
}

const std::string* PathText(XrPath path) {
    KRNXR_ASSERT_LOCKED();
    // Ids run from 1 to the number of texts. Zero has to be caught as well, since path - 1 would
    // wrap around to a huge index.
    if (path == XR_NULL_PATH || path > g_pathTexts.size()) return nullptr;
    return &g_pathTexts[path - 1];
}

// OpenXR's two-call idiom for strings: a call with capacity 0 learns the size, a second one
// fetches the text. Sizes include the terminator: for "/user" the count is 6, and a capacity of 5
// gives XR_ERROR_SIZE_INSUFFICIENT. The count is written in that case too, so the caller can
// allocate and try again.
XrResult FillString(uint32_t capacity, uint32_t* countOutput, char* buffer, const std::string& text) {
    if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *countOutput = static_cast<uint32_t>(text.size() + 1);
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < text.size() + 1) return XR_ERROR_SIZE_INSUFFICIENT;
    if (buffer == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return XR_SUCCESS;
}

// For one name held in a fixed-size array. The terminator is looked for first, because
// WellFormedComponent is given no size to stop at.
bool WellFormedName(const char* name, size_t size) {
    if (!TerminatedText(name, size)) return false;
    return WellFormedComponent(name);
}

void DrainDeviceEvents(const KorrinApi* api) {
    // Device events (KRN_PollEventQueue_S) have no OpenXR meaning: they are
    // taken so that the library's queue stays empty, and dropped.
    if (api == nullptr) return;
    EventRecord record;
    // Runs until the library reports that no event is left; each record overwrites the one before.
    while (api->pollEvent(&record)) {}
}

// ---- functions before an instance

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateApiLayerProperties(uint32_t, uint32_t* propertyCountOutput,
                                                             XrApiLayerProperties*) {
    // The loader answers this itself; a runtime has no layers.
    if (propertyCountOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *propertyCountOutput = 0;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateInstanceExtensionProperties(const char* layerName,
                                                                      uint32_t propertyCapacityInput,
                                                                      uint32_t* propertyCountOutput,
                                                                      XrExtensionProperties* properties) {
    // A null or empty layer name asks about the runtime itself. Any other name asks about a layer,
    // and the runtime has none.
    if (layerName != nullptr && layerName[0] != '\0') return XR_ERROR_API_LAYER_NOT_PRESENT;
    if (propertyCountOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    std::vector<ExtensionOffer> list = Extensions();
    *propertyCountOutput = static_cast<uint32_t>(list.size());
    if (propertyCapacityInput == 0) return XR_SUCCESS;
    if (propertyCapacityInput < list.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    if (properties == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // All the types are checked before anything is written, so a wrong one leaves the whole array
    // as it was.
    for (size_t i = 0; i < list.size(); ++i)
        if (properties[i].type != XR_TYPE_EXTENSION_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    for (size_t i = 0; i < list.size(); ++i) {
        std::snprintf(properties[i].extensionName, XR_MAX_EXTENSION_NAME_SIZE, "%s", list[i].name);
        properties[i].extensionVersion = list[i].version;
    }
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance) {
    if (createInfo == nullptr || instance == nullptr || createInfo->type != XR_TYPE_INSTANCE_CREATE_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    const XrApplicationInfo& app = createInfo->applicationInfo;
    // The application name must not be empty, while the engine name below may be; both must end
    // within their arrays.
    if (!TerminatedText(app.applicationName, XR_MAX_APPLICATION_NAME_SIZE)) return XR_ERROR_NAME_INVALID;
    if (std::memchr(app.engineName, '\0', XR_MAX_ENGINE_NAME_SIZE) == nullptr) return XR_ERROR_NAME_INVALID;
    // Accepts 1.0 and 1.1 with any patch number; 1.2 or 2.0 is refused.
    if (XR_VERSION_MAJOR(app.apiVersion) != 1 || XR_VERSION_MINOR(app.apiVersion) > 1)
        return XR_ERROR_API_VERSION_UNSUPPORTED;
    // API layers named here were found and loaded by the loader before this
    // call reached the runtime: there is nothing left to check of them.
    if (createInfo->enabledExtensionCount > 0 && createInfo->enabledExtensionNames == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    // Filled in as a local object that is not yet in the table: each early return below simply
    // frees it.
    auto made = std::make_unique<Instance>();
    made->apiVersion = app.apiVersion;
    std::vector<ExtensionOffer> offers = Extensions();
    for (uint32_t i = 0; i < createInfo->enabledExtensionCount; ++i) {
        const char* name = createInfo->enabledExtensionNames[i];
        if (name == nullptr) return XR_ERROR_VALIDATION_FAILURE;
        bool known = false;
        for (const ExtensionOffer& offer : offers) known = known || std::strcmp(offer.name, name) == 0;
        // One unknown name fails the whole call, so an application is not left believing that it
        // has an extension it did not get.
        if (!known) return XR_ERROR_EXTENSION_NOT_PRESENT;
        // Kept as flags beside the list of names, so that these two can be tested without
        // comparing strings.
        if (std::strcmp(name, XR_MND_HEADLESS_EXTENSION_NAME) == 0) made->headless = true;
        if (std::strcmp(name, os::TimeExtensionName()) == 0) made->timeConversion = true;
        made->extensions.push_back(name);
    }
    made->applicationName = app.applicationName;
    // Nothing above touches the handle table, so the lock is taken only here. It is then held to
    // the end, so no other thread can create an instance between the test of g_instance and the
    // registration.
    Guard guard;
    // One instance at a time: the device, the library's session and the
    // pose origin it requests are the process's.
    if (g_instance != 0) return XR_ERROR_LIMIT_REACHED;
    std::string error;
    // Loads the library and binds its functions but starts no session; xrGetSystem does that. A
    // failure is not remembered, so a later xrCreateInstance tries again.
    if (Korrin(error) == nullptr) {
        // Goes to stderr because no instance is registered yet to report through.
        std::fprintf(stderr, "korrin_openxr: %s\n", error.c_str());
        return XR_ERROR_RUNTIME_FAILURE;
    }
    // Comes after the last step that can fail, so g_instance is set only for an instance that the
    // application receives. TheInstance() below depends on it.
    g_instance = Register(std::move(made));
    if (Enabled(*TheInstance(), XR_EXT_DEBUG_UTILS_EXTENSION_NAME))
        AddCreateInfoMessengers(*TheInstance(), createInfo->next);
    *instance = AsHandle<XrInstance>(g_instance);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroyInstance(XrInstance instance) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    for (uint64_t session : Children(inst->handle, Kind::Session)) DestroySessionObjects(session);
    // Actions are children of their set, not of the instance, so they have to be found through
    // each set.
    for (uint64_t set : Children(inst->handle, Kind::ActionSet)) {
        for (uint64_t action : Children(set, Kind::Action)) Unregister(action);
        Unregister(set);
    }
    for (uint64_t messenger : Children(inst->handle, Kind::Messenger)) Unregister(messenger);
    ForgetDebugNames();
    // Frees the object behind inst, which must not be used after this line. It comes after the
    // loops because they read inst->handle.
    Unregister(inst->handle);
    g_instance = 0;
    // Quits the library's session only if this runtime started it; one that another part of the
    // process already had running is left alone.
    EndKorrinSession();
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetInstanceProperties(XrInstance instance, XrInstanceProperties* properties) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (properties == nullptr || properties->type != XR_TYPE_INSTANCE_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    properties->runtimeVersion = XR_MAKE_VERSION(KRN_VERSION_MAJOR, KRN_VERSION_MINOR, KRN_VERSION_PATCH);
    std::snprintf(properties->runtimeName, XR_MAX_RUNTIME_NAME_SIZE, "Korrin OpenXR runtime");
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (eventData == nullptr || eventData->type != XR_TYPE_EVENT_DATA_BUFFER) return XR_ERROR_VALIDATION_FAILURE;
    DrainDeviceEvents();
    // A success code, not an error: the queue is empty and eventData is left untouched.
    if (inst->events.empty()) return XR_EVENT_UNAVAILABLE;
    *eventData = inst->events.front();
    inst->events.pop_front();
    return XR_SUCCESS;
}

// Known values give their enumerator's name. Others follow the pattern the specification sets, by
// sign: -9999 gives XR_UNKNOWN_FAILURE_-9999 and 9999 gives XR_UNKNOWN_SUCCESS_9999.
XRAPI_ATTR XrResult XRAPI_CALL xrResultToString(XrInstance instance, XrResult value,
                                                char buffer[XR_MAX_RESULT_STRING_SIZE]) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (buffer == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const char* name = nullptr;
    switch (value) {
// The reflection header's list macro expands this once for each enumerator, and #n turns its name
// into text. The names thus follow the OpenXR headers the runtime is built with, with no table to
// maintain here.
#define KRNXR_RESULT_CASE(n, v) \
    case n: name = #n; break;
        XR_LIST_ENUM_XrResult(KRNXR_RESULT_CASE)
#undef KRNXR_RESULT_CASE
            default : break;
    }
    if (name != nullptr)
        std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", name);
    else
        std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_%s_%d", value < 0 ? "FAILURE" : "SUCCESS",
                      static_cast<int>(value));
    return XR_SUCCESS;
}

// Works as xrResultToString does, but an unknown type has no success or failure form: only its
// number is appended.
XRAPI_ATTR XrResult XRAPI_CALL xrStructureTypeToString(XrInstance instance, XrStructureType value,
                                                       char buffer[XR_MAX_STRUCTURE_NAME_SIZE]) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (buffer == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    const char* name = nullptr;
    switch (value) {
#define KRNXR_TYPE_CASE(n, v) \
    case n: name = #n; break;
        XR_LIST_ENUM_XrStructureType(KRNXR_TYPE_CASE)
#undef KRNXR_TYPE_CASE
            default : break;
    }
    if (name != nullptr)
        std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "%s", name);
    else
        std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_UNKNOWN_STRUCTURE_TYPE_%d", static_cast<int>(value));
    return XR_SUCCESS;
}

// ---- the system

XRAPI_ATTR XrResult XRAPI_CALL xrGetSystem(XrInstance instance, const XrSystemGetInfo* getInfo, XrSystemId* systemId) {
    // This lock is given up for a while below, so what was checked before that has to be checked
    // again afterwards.
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (getInfo == nullptr || systemId == nullptr || getInfo->type != XR_TYPE_SYSTEM_GET_INFO)
        return XR_ERROR_VALIDATION_FAILURE;
    if (getInfo->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
    // The library's session starts here, and again at the next call after
    // a start-up that found no device. Start-up waits for the device (about
    // a second when none answers): not under the runtime's lock.
    std::string error;
    // EnsureKorrinSession asserts that the lock is not held. While it waits, other threads can go
    // on making calls, xrDestroyInstance among them.
    guard.Unlock();
    bool started = EnsureKorrinSession(error);
    guard.Relock();
    // The instance may have been destroyed during the wait, which would leave the old pointer
    // dangling, so it is looked up afresh.
    inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (!started) {
        // Once per cause: an application that polls for the system would
        // otherwise hear it at every call. What the library said may differ
        // from one attempt to the next; the cause is what comes before it.
        std::string cause = error.substr(0, error.find("; the library said"));
        if (cause != inst->lastSystemError) Report(inst, error);
        inst->lastSystemError = cause;
        return XR_ERROR_FORM_FACTOR_UNAVAILABLE;
    }
    // Forgets the last cause, so that the same failure is reported again if it returns after a
    // success.
    inst->lastSystemError.clear();
    // Set only here and not cleared by a later failed call: once an instance has got the system,
    // its id stays valid for that instance.
    inst->systemGot = true;
    *systemId = kSystemId;
    return XR_SUCCESS;
}

// Checks a system id of an instance; XR_SUCCESS or the error.
XrResult CheckSystem(const Instance& inst, XrSystemId systemId) {
    // The id is a constant, so the right number alone is not enough: it is refused until
    // xrGetSystem has succeeded on this very instance.
    if (systemId != kSystemId || !inst.systemGot) return XR_ERROR_SYSTEM_INVALID;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                     XrSystemProperties* properties) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (properties == nullptr || properties->type != XR_TYPE_SYSTEM_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    properties->systemId = kSystemId;
    properties->vendorId = 0;
    std::snprintf(properties->systemName, XR_MAX_SYSTEM_NAME_SIZE, "Korrin headset");
    properties->graphicsProperties.maxSwapchainImageWidth = 4096;
    properties->graphicsProperties.maxSwapchainImageHeight = 4096;
    // The smallest number of layers that OpenXR allows a runtime to support.
    properties->graphicsProperties.maxLayerCount = XR_MIN_COMPOSITION_LAYERS_SUPPORTED;
    properties->trackingProperties.orientationTracking = XR_TRUE;
    properties->trackingProperties.positionTracking = XR_TRUE;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateEnvironmentBlendModes(XrInstance instance, XrSystemId systemId,
                                                                XrViewConfigurationType viewConfigurationType,
                                                                uint32_t capacity, uint32_t* countOutput,
                                                                XrEnvironmentBlendMode* modes) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    // Stereo is the one view configuration offered; the functions below refuse other types with
    // the same error.
    if (viewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    return FillArray(capacity, countOutput, modes,
                     std::vector<XrEnvironmentBlendMode>{XR_ENVIRONMENT_BLEND_MODE_OPAQUE});
}

// ---- views of the system

// Each eye's recommended image: small enough for a software renderer.
constexpr uint32_t kViewWidth = 640, kViewHeight = 640;

XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateViewConfigurations(XrInstance instance, XrSystemId systemId,
                                                             uint32_t capacity, uint32_t* countOutput,
                                                             XrViewConfigurationType* types) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    // The type listed here has to agree with the ones accepted by the other view functions and by
    // xrEnumerateEnvironmentBlendModes.
    return FillArray(capacity, countOutput, types,
                     std::vector<XrViewConfigurationType>{XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO});
}

XRAPI_ATTR XrResult XRAPI_CALL xrGetViewConfigurationProperties(XrInstance instance, XrSystemId systemId,
                                                                XrViewConfigurationType type,
                                                                XrViewConfigurationProperties* properties) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (properties == nullptr || properties->type != XR_TYPE_VIEW_CONFIGURATION_PROPERTIES)
        return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    properties->viewConfigurationType = type;
    // Tells the application that it cannot change the field of view from frame to frame.
    properties->fovMutable = XR_FALSE;
    return XR_SUCCESS;
}

// Follows the two-call idiom with a fixed count of 2, one view for each eye: capacity 0 only asks
// for the count, and capacity 1 is too small.
XRAPI_ATTR XrResult XRAPI_CALL xrEnumerateViewConfigurationViews(XrInstance instance, XrSystemId systemId,
                                                                 XrViewConfigurationType type, uint32_t capacity,
                                                                 uint32_t* countOutput,
                                                                 XrViewConfigurationView* views) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (XrResult r = CheckSystem(*inst, systemId); r != XR_SUCCESS) return r;
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    if (countOutput == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    *countOutput = 2;
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    if (views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Both types are checked before either view is filled, so a failure does not leave one eye
    // written and the other not.
    for (int i = 0; i < 2; ++i)
        if (views[i].type != XR_TYPE_VIEW_CONFIGURATION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
    for (int i = 0; i < 2; ++i) {
        views[i].recommendedImageRectWidth = kViewWidth;
        // The same limit as the swapchain size in xrGetSystemProperties; the two should be changed
        // together.
        views[i].maxImageRectWidth = 4096;
        views[i].recommendedImageRectHeight = kViewHeight;
        views[i].maxImageRectHeight = 4096;
        views[i].recommendedSwapchainSampleCount = 1;
        views[i].maxSwapchainSampleCount = 1;
    }
    return XR_SUCCESS;
}

// ---- paths

XRAPI_ATTR XrResult XRAPI_CALL xrStringToPath(XrInstance instance, const char* pathString, XrPath* path) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (pathString == nullptr || path == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // The limit counts the terminator. memchr stops at the first match, so a shorter string is not
    // read past its end. The test comes first because PathOf takes a std::string, and building one
    // would run on until it met a NUL.
    if (std::memchr(pathString, '\0', XR_MAX_PATH_LENGTH) == nullptr) return XR_ERROR_PATH_FORMAT_INVALID;
    XrPath id = PathOf(pathString);
    if (id == XR_NULL_PATH) return XR_ERROR_PATH_FORMAT_INVALID;
    *path = id;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrPathToString(XrInstance instance, XrPath path, uint32_t capacity,
                                              uint32_t* countOutput, char* buffer) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    // Points into g_pathTexts. XR_NULL_PATH and ids not yet given out yield null, and so
    // XR_ERROR_PATH_INVALID.
    const std::string* text = PathText(path);
    if (text == nullptr) return XR_ERROR_PATH_INVALID;
    return FillString(capacity, countOutput, buffer, *text);
}

}  // namespace krnxr
