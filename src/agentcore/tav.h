#ifndef AGENTCORE_TAV_H
#define AGENTCORE_TAV_H

/* The flat interface of the agent-core client library: plain C functions over opaque handles.
 * Every entry that returns a tav_error_t* returns null on success; the caller releases a
 * returned error with tav_error_free. Texts handed back in caller buffers follow one rule: the
 * out length always receives the text length + 1; a shorter buffer gives code 11, a null
 * buffer code 1, otherwise the text and its NUL are copied. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tav_bool_t;

typedef struct tav_error_t {
    int32_t code;
    int32_t http_status;
    char* message;
    char* domain;
    char* server_code;
    char* debug_message;
} tav_error_t;

typedef enum tav_server_type { TAV_SERVER_CLOUD = 0, TAV_SERVER_ON_PREMISES = 1 } tav_server_type;

typedef struct tav_register_info {
    const char* server;
    int32_t cloud; /* a tav_server_type: TAV_SERVER_CLOUD (0) or TAV_SERVER_ON_PREMISES (1) */
    const char* zmq_public_key;
    const char* tenant_id;
    const char* cluster_id;
    const char* deployment_tag;
    const char* oauth_client_secret;
    tav_bool_t clean;
    const char* origin;
} tav_register_info;

typedef struct tav_http_proxy_t {
    char* http;
    char* https;
    char* no_proxy;
} tav_http_proxy_t;

typedef struct tav_client_t tav_client_t;
typedef struct tav_http_request_t tav_http_request_t;
typedef struct tav_http_response_t tav_http_response_t;
typedef struct tav_key_pair_t tav_key_pair_t;

typedef tav_bool_t (*tav_retry_callback)(const tav_error_t* error, uint32_t elapsed_ms,
                                         void* user_data);
typedef tav_bool_t (*tav_claims_callback)(const char* tid, const char* rn, const char* rp,
                                          const char* role, void* user_data);
typedef void (*tav_header_callback)(const char* name, const char* value, void* user_data);
typedef void (*tav_body_callback)(const void* data, size_t size, void* user_data);
typedef void (*tav_transfer_callback)(int64_t download_total, int64_t downloaded,
                                      int64_t upload_total, int64_t uploaded, tav_bool_t* abort,
                                      void* user_data);

/* Releases an error record and its texts; null is ignored. */
void tav_error_free(tav_error_t* error);
/* Releases a proxy record and its texts; null is ignored. */
void tav_http_proxy_free(tav_http_proxy_t* proxy);

#ifdef __cplusplus
}
#endif

#endif
