// XR_EXT_debug_utils, offered by the runtime itself so that what it has to
// say (why no device answers, above all) reaches the application's
// messengers and not only standard error. Object names and labels are kept
// only as far as the messages need them: the runtime has none of its own.
#include "api.h"
#include "runtime.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace krnxr {
namespace {

// A messenger is registered with its instance as parent, which is how Deliver finds it among the
// instance's children.
struct Messenger : Object {
    static constexpr Kind kKind = Kind::Messenger;
    Messenger() : Object(kKind) {}
    XrDebugUtilsMessageSeverityFlagsEXT severities = 0;
    XrDebugUtilsMessageTypeFlagsEXT types = 0;
    PFN_xrDebugUtilsMessengerCallbackEXT callback = nullptr;
    void* userData = nullptr;
};

// Names given with xrSetDebugUtilsObjectNameEXT, by object type and handle.
std::map<std::pair<XrObjectType, uint64_t>, std::string> g_names;

// A session's labels, oldest first: label regions, and at most one
// individual label on top, which the next label or region call replaces.
struct Label {
    // A copy, so the application's string need not outlive the call that passed it.
    std::string name;
    bool region;
};
// Keyed by the session's raw handle; an entry appears with the session's first label call.
std::map<uint64_t, std::vector<Label>> g_labels;

// Called before every push and pop, which keeps an individual label from ever lying beneath
// another label; looking at the last entry is therefore enough. With region A and individual label
// B, inserting C gives A, C.
void DropIndividualLabel(std::vector<Label>& labels) {
    if (!labels.empty() && !labels.back().region) labels.pop_back();
}

// Serves both ways of making a messenger: the create call and the chain of the instance's create
// info. An empty severity or type mask is refused, as Deliver's test could never match it.
XrResult CheckMessengerInfo(const XrDebugUtilsMessengerCreateInfoEXT* info) {
    if (info == nullptr || info->type != XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT ||
        info->userCallback == nullptr || info->messageSeverities == 0 || info->messageTypes == 0)
        return XR_ERROR_VALIDATION_FAILURE;
    return XR_SUCCESS;
}

// Caller holds the lock.
uint64_t AddMessenger(Instance& instance, const XrDebugUtilsMessengerCreateInfoEXT& info) {
    KRNXR_ASSERT_LOCKED();
    // The fields are filled while this function still owns the object; Register then takes
    // ownership and only the handle is left to the caller.
    auto made = std::make_unique<Messenger>();
    made->parent = instance.handle;
    made->severities = info.messageSeverities;
    made->types = info.messageTypes;
    made->callback = info.userCallback;
    made->userData = info.userData;
    return Register(std::move(made));
}

// Hands a message to every messenger that takes it, with the names of its
// objects as the application named them, and the labels of the
// sessions among them, newest first. Caller holds the lock.
void Deliver(const Instance& instance, XrDebugUtilsMessageSeverityFlagsEXT severity,
             XrDebugUtilsMessageTypeFlagsEXT types, const XrDebugUtilsMessengerCallbackDataEXT& in) {
    KRNXR_ASSERT_LOCKED();
    // A shallow copy: the message texts still point at the caller's memory, while the object and
    // label arrays are replaced below. Labels the caller passed in are dropped in favour of those
    // kept here, even when there are none.
    XrDebugUtilsMessengerCallbackDataEXT data = in;
    // A null array counts as empty whatever objectCount says. The objects are copied because their
    // names are rewritten and the input is const.
    std::vector<XrDebugUtilsObjectNameInfoEXT> objects(in.objects, in.objects + (in.objects ? in.objectCount : 0));
    std::vector<XrDebugUtilsLabelEXT> labels;
    for (XrDebugUtilsObjectNameInfoEXT& object : objects) {
        auto named = g_names.find({object.objectType, object.objectHandle});
        // The name the application gave the object wins over what the
        // message says of it.
        if (named != g_names.end()) object.objectName = named->second.c_str();
        // Only sessions carry labels. Two sessions in one message put their labels one after the
        // other, in the order the message lists them.
        if (object.objectType != XR_OBJECT_TYPE_SESSION) continue;
        auto session = g_labels.find(object.objectHandle);
        if (session == g_labels.end()) continue;
        // Walked backwards because the list is kept oldest first: regions Frame, then Draw, come
        // out as Draw, Frame.
        for (auto label = session->second.rbegin(); label != session->second.rend(); ++label) {
            XrDebugUtilsLabelEXT out{XR_TYPE_DEBUG_UTILS_LABEL_EXT};
            out.labelName = label->name.c_str();
            labels.push_back(out);
        }
    }
    // The pointers are taken only now that both vectors have stopped growing, since a push_back
    // could move their storage. They lead to locals, so a callback must copy whatever it wants to
    // keep.
    data.objectCount = static_cast<uint32_t>(objects.size());
    data.objects = objects.empty() ? nullptr : objects.data();
    data.sessionLabelCount = static_cast<uint32_t>(labels.size());
    data.sessionLabels = labels.empty() ? nullptr : labels.data();
    for (uint64_t handle : Children(instance.handle, Kind::Messenger)) {
        auto* m = FindAs<Messenger>(handle);
        // Both masks have to overlap with the message. A messenger for errors of the validation
        // type does not get a general error. The callback's return value is not used.
        if ((m->severities & severity) != 0 && (m->types & types) != 0)
            m->callback(severity, types, &data, m->userData);
    }
}

}  // namespace

// Walks the whole chain, so several messenger structures make several messengers, and one that
// fails the check is skipped without an error. The instance needs its handle by now, as each
// messenger records it as parent.
void AddCreateInfoMessengers(Instance& instance, const void* next) {
    KRNXR_ASSERT_LOCKED();
    for (auto* s = static_cast<const XrBaseInStructure*>(next); s != nullptr; s = s->next)
        if (s->type == XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT &&
            CheckMessengerInfo(reinterpret_cast<const XrDebugUtilsMessengerCreateInfoEXT*>(s)) == XR_SUCCESS)
            AddMessenger(instance, *reinterpret_cast<const XrDebugUtilsMessengerCreateInfoEXT*>(s));
}

void Report(const Instance* instance, const std::string& text) {
    KRNXR_ASSERT_LOCKED();
    // Printed before the instance is looked at, so the text comes out even when there is no
    // instance to deliver to.
    std::fprintf(stderr, "korrin_openxr: %s\n", text.c_str());
    if (instance == nullptr) return;
    // The members not named here start as zero, so Deliver sees no objects and therefore adds no
    // labels.
    XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    data.messageId = "korrin_openxr";
    data.functionName = "xrGetSystem";
    data.message = text.c_str();
    Deliver(*instance, XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
            data);
}

XRAPI_ATTR XrResult XRAPI_CALL xrSetDebugUtilsObjectNameEXT(XrInstance instance,
                                                            const XrDebugUtilsObjectNameInfoEXT* nameInfo) {
    Guard guard;
    if (CheckInstance(instance) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (nameInfo == nullptr || nameInfo->type != XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT ||
        nameInfo->objectType == XR_OBJECT_TYPE_UNKNOWN || nameInfo->objectHandle == 0)
        return XR_ERROR_VALIDATION_FAILURE;
    // The type is part of the key, so equal handle values of different object types keep separate
    // names.
    auto key = std::make_pair(nameInfo->objectType, nameInfo->objectHandle);
    // A null or empty name removes the earlier one; removing a name that was never given does
    // nothing.
    if (nameInfo->objectName == nullptr || nameInfo->objectName[0] == '\0')
        g_names.erase(key);
    else
        g_names[key] = nameInfo->objectName;
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrCreateDebugUtilsMessengerEXT(XrInstance instance,
                                                              const XrDebugUtilsMessengerCreateInfoEXT* createInfo,
                                                              XrDebugUtilsMessengerEXT* messenger) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (messenger == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Checked before anything is made, so a refused call leaves no messenger behind and does not
    // write to the output handle.
    if (XrResult r = CheckMessengerInfo(createInfo); r != XR_SUCCESS) return r;
    *messenger = AsHandle<XrDebugUtilsMessengerEXT>(AddMessenger(*inst, *createInfo));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrDestroyDebugUtilsMessengerEXT(XrDebugUtilsMessengerEXT messenger) {
    Guard guard;
    if (FindAs<Messenger>(Raw(messenger)) == nullptr) return XR_ERROR_HANDLE_INVALID;
    Unregister(Raw(messenger));
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSubmitDebugUtilsMessageEXT(XrInstance instance,
                                                            XrDebugUtilsMessageSeverityFlagsEXT messageSeverity,
                                                            XrDebugUtilsMessageTypeFlagsEXT messageTypes,
                                                            const XrDebugUtilsMessengerCallbackDataEXT* callbackData) {
    Guard guard;
    Instance* inst = CheckInstance(instance);
    if (inst == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (callbackData == nullptr || callbackData->type != XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT ||
        messageSeverity == 0 || messageTypes == 0)
        return XR_ERROR_VALIDATION_FAILURE;
    // Takes the same path as the runtime's own reports, so the application's messages also get the
    // stored names and labels.
    Deliver(*inst, messageSeverity, messageTypes, *callbackData);
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSessionBeginDebugUtilsLabelRegionEXT(XrSession session,
                                                                      const XrDebugUtilsLabelEXT* labelInfo) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (labelInfo == nullptr || labelInfo->type != XR_TYPE_DEBUG_UTILS_LABEL_EXT || labelInfo->labelName == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    std::vector<Label>& labels = g_labels[Raw(session)];
    // A new region replaces a loose label but nests inside open regions: begin A, insert B, begin
    // C leaves A, C.
    DropIndividualLabel(labels);
    labels.push_back({labelInfo->labelName, true});
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSessionEndDebugUtilsLabelRegionEXT(XrSession session) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    std::vector<Label>& labels = g_labels[Raw(session)];
    // Has to come before the pop, which would otherwise take the individual label and leave the
    // region open. Regions A and B with label X on top become A.
    DropIndividualLabel(labels);
    // An end without a region open ends nothing, and is no error.
    if (!labels.empty()) labels.pop_back();
    return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL xrSessionInsertDebugUtilsLabelEXT(XrSession session,
                                                                 const XrDebugUtilsLabelEXT* labelInfo) {
    Guard guard;
    if (CheckSession(session) == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (labelInfo == nullptr || labelInfo->type != XR_TYPE_DEBUG_UTILS_LABEL_EXT || labelInfo->labelName == nullptr)
        return XR_ERROR_VALIDATION_FAILURE;
    std::vector<Label>& labels = g_labels[Raw(session)];
    DropIndividualLabel(labels);
    // Marked as no region, so the next label call of any kind on this session removes it.
    labels.push_back({labelInfo->labelName, false});
    return XR_SUCCESS;
}

// Empties the names and labels of every session at once, not of a single one. Messengers are not
// touched; they are registered objects.
void ForgetDebugNames() {
    KRNXR_ASSERT_LOCKED();
    g_names.clear();
    g_labels.clear();
}

}  // namespace krnxr
