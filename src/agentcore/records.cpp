/*
 * Adapts the flat interface's retry arguments, turning the callback's nonzero result into true.
 */
#include "agentcore/records.h"

namespace Tav {

RetryPolicy MakeRetryPolicy(uint32_t budget, tav_retry_callback callback, void* userData) {
    RetryPolicy policy;
    policy.budget = budget;
    // Wrapping a null pointer would make the policy look as if it had a callback.
    if (callback) {
        policy.callback = [callback](const tav_error_t* error, uint32_t elapsed, void* data) {
            return callback(error, elapsed, data) != 0;
        };
    }
    policy.userData = userData;
    return policy;
}

}  // namespace Tav
