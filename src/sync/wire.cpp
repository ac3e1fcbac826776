/*
 * Builds the sync request in zeroed memory, so bytes that neither prefix nor origin fill go out as
 * zero.
 */
#include "sync/wire.h"

#include <cstring>

namespace krn {

SyncRequest BuildSyncRequest(std::int32_t originModel) {
    SyncRequest request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.requestPrefix, kRequestPrefix, sizeof kRequestPrefix);
    request.originModel = originModel;
    return request;
}

}  // namespace krn
