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
typedef void (*tav_log_callback)(const char* line, void* user_data);
typedef void (*tav_transfer_callback)(int64_t download_total, int64_t downloaded,
                                      int64_t upload_total, int64_t uploaded, tav_bool_t* abort,
                                      void* user_data);

/* Library settings: call them before the clients that use them are made. */
tav_error_t* tav_set_home_path(const char* path);
tav_error_t* tav_set_unit_name(const char* name);
tav_error_t* tav_set_reconnect_policy(uint32_t budget_ms, tav_retry_callback callback,
                                      void* user_data);
tav_error_t* tav_set_default_timeout(uint32_t timeout_ms);
/* Where the library's log lines ("level=err; message=..." without a line end) go: the callback,
 * or standard output when it is null (the start). A program that owns its terminal, such as a
 * full-screen one, sets it. */
tav_error_t* tav_set_log_callback(tav_log_callback callback, void* user_data);

/* Releases an error record and its texts; null is ignored. */
void tav_error_free(tav_error_t* error);

/* Makes a client (the serverless one when VTL_SERVERLESS is a non-zero number) and connects
 * it by single sign-on; *client is set only on success. */
tav_error_t* tav_connect_sso(tav_client_t** client);
tav_error_t* tav_key_pair_free(tav_key_pair_t* key_pair);
tav_error_t* tav_client_free(tav_client_t* client);

tav_error_t* tav_client_get_oauth2_id(tav_client_t* client, char* buffer, size_t length,
                                      size_t* out_length);
tav_error_t* tav_client_get_oauth2_secret(tav_client_t* client, char* buffer, size_t length,
                                          size_t* out_length);
tav_error_t* tav_client_get_global_auth_token(tav_client_t* client, const char* scope,
                                              char* buffer, size_t length, size_t* out_length);
tav_error_t* tav_client_get_auth_token(tav_client_t* client, const char* scope, char* buffer,
                                       size_t length, size_t* out_length);
tav_error_t* tav_client_verify_auth_token(tav_client_t* client, const char* token,
                                          size_t token_length, tav_claims_callback callback,
                                          void* user_data);
tav_error_t* tav_client_get_server_location(tav_client_t* client, char* buffer, size_t length,
                                            size_t* out_length);
tav_error_t* tav_client_get_server_id(tav_client_t* client, char* buffer, size_t length,
                                      size_t* out_length);
tav_error_t* tav_client_register_user_credentials(tav_client_t* client, const char* user,
                                                  const char* password,
                                                  const tav_register_info* info);
tav_error_t* tav_client_register_token(tav_client_t* client, const char* token,
                                       const tav_register_info* info);
tav_error_t* tav_client_register_refresh_token(tav_client_t* client, const char* refresh_token,
                                               const char* client_id, const char* user_id,
                                               const char* server_url,
                                               const tav_register_info* info);
tav_error_t* tav_client_refresh_registration(tav_client_t* client);
tav_error_t* tav_client_is_registered(tav_client_t* client, tav_bool_t* registered);
tav_error_t* tav_client_registration_get_server_type(tav_client_t* client,
                                                     tav_server_type* type);
tav_error_t* tav_client_registration_get_server_address(tav_client_t* client, char* buffer,
                                                        size_t length, size_t* out_length);
tav_error_t* tav_client_registration_get_tenant_id(tav_client_t* client, char* buffer,
                                                   size_t length, size_t* out_length);
tav_error_t* tav_client_registration_get_tenant_uuid(tav_client_t* client, char* buffer,
                                                     size_t length, size_t* out_length);
tav_error_t* tav_client_registration_get_zmq_gateway_address(tav_client_t* client, char* buffer,
                                                             size_t length, size_t* out_length);
tav_error_t* tav_client_registration_get_zmq_gateway_public_key(tav_client_t* client,
                                                                char* buffer, size_t length,
                                                                size_t* out_length);
tav_error_t* tav_client_unregister_user_credentials(tav_client_t* client, const char* user,
                                                    const char* password, tav_bool_t force);
tav_error_t* tav_client_unregister_token(tav_client_t* client, const char* token,
                                         tav_bool_t force);
tav_error_t* tav_client_unregister(tav_client_t* client, tav_bool_t force);
tav_error_t* tav_client_set_retry_policy(tav_client_t* client, uint32_t budget_ms,
                                         tav_retry_callback callback, void* user_data);

/* Requests made here are released with tav_http_request_free (also after a failed create,
 * when *request was set). */
tav_error_t* tav_http_request_create(const char* method, const char* url, const void* body,
                                     size_t body_length, tav_http_request_t** request);
tav_error_t* tav_http_request_free(tav_http_request_t* request);
tav_error_t* tav_http_request_add_header(tav_http_request_t* request, const char* name,
                                         const char* value);
tav_error_t* tav_http_request_set_retry_policy(tav_http_request_t* request, uint32_t budget_ms,
                                               tav_retry_callback callback, void* user_data);
tav_error_t* tav_http_request_set_timeout(tav_http_request_t* request, uint32_t timeout_ms);
tav_error_t* tav_http_request_set_transfer_callback(tav_http_request_t* request,
                                                    tav_transfer_callback callback,
                                                    void* user_data);
tav_error_t* tav_client_http_roundtrip(tav_client_t* client, tav_http_request_t* request,
                                       tav_http_response_t** response);
tav_error_t* tav_client_abort_all(tav_client_t* client);
tav_error_t* tav_http_response_free(tav_http_response_t* response);
tav_error_t* tav_http_response_get_status(tav_http_response_t* response, int32_t* status);
tav_error_t* tav_http_response_get_headers(tav_http_response_t* response,
                                           tav_header_callback callback, void* user_data);
tav_error_t* tav_http_response_get_body(tav_http_response_t* response,
                                        tav_body_callback callback, void* user_data);

/* Releases a proxy record and its texts; null is ignored. */
void tav_http_proxy_free(tav_http_proxy_t* proxy);
tav_error_t* tav_get_home_path(char* buffer, size_t length, size_t* out_length);
/* With a null client the proxy settings are read from / written to the service's files. */
tav_error_t* tav_client_get_proxy(tav_client_t* client, tav_http_proxy_t** proxy);
tav_error_t* tav_client_set_proxy(tav_client_t* client, const tav_http_proxy_t* proxy);

#ifdef __cplusplus
}
#endif

#endif
