// The tav_ entries: each checks its pointers, runs its work guarded and lets no exception out.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "agentcore/client.h"
#include "agentcore/config.h"
#include "agentcore/connection.h"
#include "agentcore/direct_client.h"
#include "agentcore/library.h"
#include "agentcore/retry.h"
#include "agentcore/tav.h"

namespace Tav {

// Implements the C entry points of the library: they turn plain pointers and handles into calls on
// a Client and hand failures back as tav_error_t records. Calls on a handle pass through
// WithClient, which checks pointers, counts the running call on the handle and runs the work in
// RunGuarded; tav_client_free waits for that count to reach zero. Work that needs no client goes
// through Checked or a direct null test. A handle starts in ConnectSSO, where CreateTavClient
// picks the serverless client or one over a connection. The proxy entries also work without a
// handle, directly on the configuration files.
tav_client_t* CreateTavClient(const std::function<std::shared_ptr<TavConnection>()>& factory) {
    auto handle = std::make_unique<tav_client_t>();
    const char* serverless = std::getenv("VTL_SERVERLESS");
    // Only text that atoi reads as a nonzero number selects the serverless client: "1" does, while
    // "0", an empty value or a word such as "yes" gives 0 and takes the connection path.
    if (serverless && std::atoi(serverless) != 0) {
        handle->client = std::make_unique<TavClientDirect>();
    } else {
        std::shared_ptr<TavConnection> connection;
        InFlightRegistry registry;  // this call's own: tav_client_abort_all cannot reach it
        // The connection is an out variable of the lambda because the retried operation returns
        // nothing; the attempt that succeeds leaves its result there for the TavClient made below.
        RunWithRetries([&] { connection = factory(); }, Settings().reconnectPolicy, registry);
        handle->client = std::make_unique<TavClient>(connection);
    }
    return handle.release();
}

tav_client_t* CreateTavClient() {
    // The lambda reads the socket path and handle limit when an attempt runs, not when it is
    // created, so each attempt uses the settings current at that moment.
    return CreateTavClient([] {
        return CreateTavConnection(Settings().socketPath, Settings().handleLimit);
    });
}

tav_error_t* ConnectSSO(tav_client_t** out) {
    LibraryLog(kLogInfo, "trying to connect using Single Sign On authorization");
    return RunGuarded([out] {
        // The unique_ptr owns the handle until Connect returns. If creation or Connect throws, the
        // handle is destroyed and *out stays unwritten, so a caller must look at the returned
        // error before using it. TavClientDirect's Connect is empty, so in serverless mode success
        // means only that the client was built.
        std::unique_ptr<tav_client_t> handle(CreateTavClient());
        handle->client->Connect();
        *out = handle.release();
        LibraryLog(kLogInfo, "connection succeeded");
    });
}

}  // namespace Tav

using namespace Tav;

namespace {

tav_error_t* NullArgument() { return MakeErrorRecordFromCode(kNullArgument); }

// An empty list counts as having no null, which lets entries without pointer arguments pass {}.
bool AnyNull(std::initializer_list<const void*> pointers) {
    for (const void* pointer : pointers)
        if (!pointer) return true;
    return false;
}

// Checks the pointers and the handle's client, then runs the work on the client guarded.
template <typename Work>
tav_error_t* WithClient(tav_client_t* handle, std::initializer_list<const void*> pointers,
                        Work work) {
    // Making an error record can itself throw, and nothing may escape into C callers. Such an
    // exception is replaced by a bad_alloc raised inside RunGuarded, which turns it into a record.
    try {
        // The handle is tested before its client is read. A null handle or argument yields
        // kNullArgument; a handle that holds no client yields kInvalidArgument.
        if (!handle || AnyNull(pointers)) return NullArgument();
        if (!handle->client) return MakeErrorRecordFromCode(kInvalidArgument);
    } catch (...) {
        return RunGuarded([] { throw std::bad_alloc(); });
    }
    Client& client = *handle->client;
    {
        // The count is raised before the work starts so that tav_client_free sees the call. The
        // lock covers only the counter and is released before the work, so several calls can run
        // on one handle at once, and an abort can enter while a roundtrip is still running.
        std::lock_guard<std::mutex> lock(handle->callsLock);
        ++handle->calls;
    }
    // Failures come back as a record instead of an exception, so the decrement below is reached
    // after failed work too. Without it tav_client_free would wait forever.
    tav_error_t* result = RunGuarded([&] { work(client); });
    std::lock_guard<std::mutex> lock(handle->callsLock);
    // The notification is sent with the lock held. The waiter in tav_client_free needs the same
    // lock to leave its wait, so it cannot delete the handle, and callsDone with it, while
    // notify_all is still using it.
    if (--handle->calls == 0) handle->callsDone.notify_all();
    return result;
}

// The counterpart of WithClient for work without a client handle: the same null check and guard,
// but no call counting. The work does not run at all when a pointer is null.
template <typename Work>
tav_error_t* Checked(std::initializer_list<const void*> pointers, Work work) {
    if (AnyNull(pointers)) {
        try {
            return NullArgument();
        } catch (...) {
            return RunGuarded([] { throw std::bad_alloc(); });
        }
    }
    return RunGuarded(work);
}

}  // namespace

extern "C" {

tav_error_t* tav_set_home_path(const char* path) {
    return Checked({path}, [&] { Settings().homePath = path; });
}

tav_error_t* tav_set_unit_name(const char* name) {
    return Checked({name}, [&] { Settings().unitName = name; });
}

tav_error_t* tav_set_reconnect_policy(uint32_t budget, tav_retry_callback callback, void* data) {
    // CreateTavClient reads this policy when it opens a connection, so it has to be set before
    // tav_connect_sso to govern that connect.
    return RunGuarded([&] { Settings().reconnectPolicy = MakeRetryPolicy(budget, callback, data); });
}

tav_error_t* tav_set_default_timeout(uint32_t timeout) {
    Settings().defaultTimeout = timeout;
    return nullptr;
}

tav_error_t* tav_set_log_callback(tav_log_callback callback, void* data) {
    // A null callback is accepted and stored as it is, unlike the pointers of the other setters
    // that go through Checked.
    Settings().logCallback = callback;
    Settings().logCallbackData = data;
    return nullptr;
}

tav_error_t* tav_connect_sso(tav_client_t** out) {
    if (!out) return NullArgument();
    return ConnectSSO(out);
}

tav_error_t* tav_key_pair_free(tav_key_pair_t* pair) {
    if (!pair) return NullArgument();
    try {
        FreeRsaKeyPair(pair);
    } catch (const std::exception& error) {
        // A failed release is logged and reported as kInternalError with the exception's own text,
        // without going through RunGuarded's choice of code.
        LibraryLog(kLogError, std::string("failed to delete rsa key pair: ") + error.what());
        return MakeErrorRecord(kInternalError, error.what());
    }
    return nullptr;
}

// Blocks until the calls running on the handle have ended, then destroys it. It must not be called
// from a callback that runs inside one of those calls: that call stays counted while the callback
// waits, so the count could never reach zero.
tav_error_t* tav_client_free(tav_client_t* handle) {
    if (!handle) return NullArgument();
    {
        std::unique_lock<std::mutex> lock(handle->callsLock);
        handle->callsDone.wait(lock, [handle] { return handle->calls == 0; });
    }
    // The block above ends first so that the lock is released before the delete; the mutex is a
    // member of the handle and must not be destroyed while held.
    delete handle;
    return nullptr;
}

// Generates the entries that copy one text into a caller's buffer. Both buffer and outLength must
// be non-null, even for a caller interested only in the length; the length itself is passed on
// unchecked.
#define TAV_COPY_ENTRY(entry, operation)                                                       \
    tav_error_t* entry(tav_client_t* client, char* buffer, size_t length, size_t* outLength) { \
        return WithClient(client, {buffer, outLength},                                         \
                          [&](Client& c) { c.operation(buffer, length, outLength); });         \
    }

TAV_COPY_ENTRY(tav_client_get_oauth2_id, GetClientOAuth2Id)
TAV_COPY_ENTRY(tav_client_get_oauth2_secret, GetClientOAuth2Secret)
TAV_COPY_ENTRY(tav_client_get_server_location, GetServerLocation)
TAV_COPY_ENTRY(tav_client_get_server_id, GetServerId)
TAV_COPY_ENTRY(tav_client_registration_get_server_address, RegistrationGetServerAddress)
TAV_COPY_ENTRY(tav_client_registration_get_tenant_id, RegistrationGetTenantId)
TAV_COPY_ENTRY(tav_client_registration_get_tenant_uuid, RegistrationGetTenantUUID)
TAV_COPY_ENTRY(tav_client_registration_get_zmq_gateway_address, RegistrationGetZmqGatewayAddress)
TAV_COPY_ENTRY(tav_client_registration_get_zmq_gateway_public_key,
               RegistrationGetZmqGatewayPublicKey)
#undef TAV_COPY_ENTRY

tav_error_t* tav_client_get_global_auth_token(tav_client_t* client, const char* scope,
                                              char* buffer, size_t length, size_t* outLength) {
    // The scope is left out of the checked pointers, so a null scope reaches the client instead of
    // being refused here.
    return WithClient(client, {buffer, outLength},
                      [&](Client& c) { c.GetGlobalAuthToken(buffer, scope, length, outLength); });
}

tav_error_t* tav_client_get_auth_token(tav_client_t* client, const char* scope, char* buffer,
                                       size_t length, size_t* outLength) {
    return WithClient(client, {buffer, outLength},
                      [&](Client& c) { c.GetAuthToken(buffer, scope, length, outLength); });
}

tav_error_t* tav_client_verify_auth_token(tav_client_t* client, const char* token, size_t length,
                                          tav_claims_callback callback, void* data) {
    // Only the token is checked; a null callback is passed on to the client. TavClientDirect does
    // not implement this call and throws, which the guard turns into an error record.
    return WithClient(client, {token},
                      [&](Client& c) { c.VerifyAuthToken(token, length, callback, data); });
}

tav_error_t* tav_client_register_user_credentials(tav_client_t* client, const char* user,
                                                  const char* password,
                                                  const tav_register_info* info) {
    // The pointer list is built before WithClient can check anything, so info has to be tested
    // here before its server is read. A null info simply adds a second null to the list, and the
    // call ends in kNullArgument. The one-time code has no parameter in this entry and is sent as
    // empty text.
    return WithClient(client, {user, password, info, info ? info->server : nullptr},
                      [&](Client& c) { c.RegisterUserCredentials(user, password, "", *info); });
}

tav_error_t* tav_client_register_token(tav_client_t* client, const char* token,
                                       const tav_register_info* info) {
    return WithClient(client, {token, info, info ? info->server : nullptr},
                      [&](Client& c) { c.RegisterToken(token, *info); });
}

tav_error_t* tav_client_register_refresh_token(tav_client_t* client, const char* refreshToken,
                                               const char* clientId, const char* userId,
                                               const char* serverUrl,
                                               const tav_register_info* info) {
    // The userId is not in the list, so it may be null, whereas the other texts and the server
    // inside info are required.
    return WithClient(client, {refreshToken, clientId, serverUrl, info, info ? info->server : nullptr},
                      [&](Client& c) {
                          c.RegisterRefreshToken(refreshToken, clientId, userId, serverUrl, *info);
                      });
}

tav_error_t* tav_client_refresh_registration(tav_client_t* client) {
    return WithClient(client, {}, [](Client& c) { c.RefreshRegistration(); });
}

tav_error_t* tav_client_is_registered(tav_client_t* client, tav_bool_t* registered) {
    // The result is written only after IsRegistered has returned; on an error the caller's
    // variable keeps its old value.
    return WithClient(client, {registered}, [&](Client& c) { *registered = c.IsRegistered(); });
}

tav_error_t* tav_client_registration_get_server_type(tav_client_t* client, tav_server_type* type) {
    return WithClient(client, {type}, [&](Client& c) {
        *type = c.RegistrationIsCloud() ? TAV_SERVER_CLOUD : TAV_SERVER_ON_PREMISES;
    });
}

tav_error_t* tav_client_unregister_user_credentials(tav_client_t* client, const char* user,
                                                    const char* password, tav_bool_t force) {
    return WithClient(client, {user, password}, [&](Client& c) {
        // The missing one-time code is passed as a null pointer here, while registration passes an
        // empty text, so implementations of the client have to accept both forms.
        c.UnregisterUserCredentials(user, password, nullptr, force != 0);
    });
}

tav_error_t* tav_client_unregister_token(tav_client_t* client, const char* token,
                                         tav_bool_t force) {
    return WithClient(client, {token}, [&](Client& c) { c.UnregisterToken(token, force != 0); });
}

tav_error_t* tav_client_unregister(tav_client_t* client, tav_bool_t force) {
    return WithClient(client, {}, [&](Client& c) { c.Unregister(force != 0); });
}

tav_error_t* tav_client_set_retry_policy(tav_client_t* client, uint32_t budget,
                                         tav_retry_callback callback, void* data) {
    return WithClient(client, {}, [&](Client& c) { c.SetRetryPolicy(budget, callback, data); });
}

tav_error_t* tav_http_request_create(const char* method, const char* url, const void* body,
                                     size_t length, tav_http_request_t** out) {
    // The body is absent from this test because a null body with length 0 is valid and makes a
    // request with an empty body.
    if (!method || !url || !out) return NullArgument();
    // A length without bytes is refused before anything is read.
    if (!body && length != 0) return MakeErrorRecordFromCode(kInvalidArgument);
    try {
        *out = new tav_http_request_t;
        (*out)->method = method;
        (*out)->path = url;
        // The bytes are copied by length, so a body may contain zero bytes and the caller's buffer
        // need not outlive this call. With length 0 the pointer is never read.
        if (length) (*out)->body.assign(static_cast<const char*>(body), length);
    } catch (const std::exception& error) {
        LibraryLog(kLogError, std::string("unable to create a http request: ") + error.what());
        // The error is thrown inside RunGuarded instead of being made directly, so that a further
        // exception while copying the text is caught as well.
        return RunGuarded([&] { throw TavErrorException(kInvalidArgument, error.what()); });
    }
    return nullptr;
}

tav_error_t* tav_http_request_free(tav_http_request_t* request) {
    if (!request) return NullArgument();
    delete request;
    return nullptr;
}

tav_error_t* tav_http_request_add_header(tav_http_request_t* request, const char* name,
                                         const char* value) {
    // A header is kept as one finished line: "Accept" and "text/plain" become "Accept:
    // text/plain". Adding the same name again appends a second line and replaces nothing.
    return Checked({request, name, value},
                   [&] { request->headers.push_back(std::string(name) + ": " + value); });
}

tav_error_t* tav_http_request_set_retry_policy(tav_http_request_t* request, uint32_t budget,
                                               tav_retry_callback callback, void* data) {
    return Checked({request}, [&] { request->retryPolicy = MakeRetryPolicy(budget, callback, data); });
}

tav_error_t* tav_http_request_set_timeout(tav_http_request_t* request, uint32_t timeout) {
    if (!request) return NullArgument();
    request->timeout = timeout;
    return nullptr;
}

tav_error_t* tav_http_request_set_transfer_callback(tav_http_request_t* request,
                                                    tav_transfer_callback callback, void* data) {
    if (!request) return NullArgument();
    request->transferCallback = callback;
    request->transferUserData = data;
    return nullptr;
}

tav_error_t* tav_client_http_roundtrip(tav_client_t* client, tav_http_request_t* request,
                                       tav_http_response_t** response) {
    return WithClient(client, {request, response}, [&](Client& c) {
        // The response is received in a local first, so *response is written only when the
        // roundtrip succeeds. The request is handed over by reference and must not be freed or
        // changed until this call returns.
        tav_http_response_t* made = nullptr;
        c.HttpRoundtrip(*request, &made, 1);
        *response = made;
    });
}

tav_error_t* tav_client_abort_all(tav_client_t* client) {
    // The abort is itself a counted call on the handle and can overlap the calls it is meant to
    // end, since WithClient holds no lock during the work. TavClientDirect throws for it, so in
    // serverless mode the caller gets an error record.
    return WithClient(client, {}, [](Client& c) { c.AbortAll(); });
}

tav_error_t* tav_http_response_free(tav_http_response_t* response) {
    if (!response) return NullArgument();
    delete response;
    return nullptr;
}

tav_error_t* tav_http_response_get_status(tav_http_response_t* response, int32_t* status) {
    if (!response || !status) return NullArgument();
    *status = response->status;
    return nullptr;
}

tav_error_t* tav_http_response_get_headers(tav_http_response_t* response,
                                           tav_header_callback callback, void* data) {
    // The cast is needed because a function pointer does not convert to const void* by itself, and
    // the null check takes only object pointers.
    return Checked({response, reinterpret_cast<const void*>(callback)}, [&] {
        // The split names and values are temporaries that live until the loop ends, so the
        // callback has to copy any text it wants to keep.
        for (const auto& [name, value] : SplitResponseHeaders(response->headers))
            callback(name.c_str(), value.c_str(), data);
    });
}

tav_error_t* tav_http_response_get_body(tav_http_response_t* response, tav_body_callback callback,
                                        void* data) {
    // The callback runs exactly once, for an empty body too, with length 0. It must go by the
    // length, as the body may contain zero bytes. The pointer refers to the response's own storage
    // and ends with tav_http_response_free.
    return Checked({response, reinterpret_cast<const void*>(callback)},
                   [&] { callback(response->body.data(), response->body.size(), data); });
}

tav_error_t* tav_get_home_path(char* buffer, size_t length, size_t* outLength) {
    return Checked({buffer, outLength},
                   [&] { CopyToBuffer(ResolveHomePath(), buffer, length, outLength); });
}

namespace {

// A text of the files; the fallbacks are tried in turn when a lookup raises a configuration
// error.
std::string FirstText(const std::vector<std::pair<const ConfigDocument*, const char*>>& places) {
    // Order is priority: the first lookup that does not raise ends the search, even if the text it
    // returns is empty. Only configuration errors move on to the next place; other exceptions
    // leave the function.
    for (const auto& [document, key] : places) {
        try {
            return GetConfigString(*document, key);
        } catch (const ConfigParserException&) {
        }
    }
    // A setting found nowhere reads as empty text, not as an error.
    return "";
}

// The proxy entries' other failures: code 7 with the failure's text (memory exhaustion and the
// library's own errors keep theirs).
[[noreturn]] void RaiseAsInternal(const std::exception& error) {
    // The bare throw passes on the exception being handled with its full type, so this function
    // may only be called from inside a catch block.
    if (dynamic_cast<const TavErrorException*>(&error) || dynamic_cast<const std::bad_alloc*>(&error))
        throw;
    throw TavErrorException(kInternalError, error.what());
}

}  // namespace

tav_error_t* tav_client_get_proxy(tav_client_t* client, tav_http_proxy_t** out) {
    if (!out) return NullArgument();
    // With a client the answer comes from that client; without one the configuration files are
    // read directly, so this entry works before any connection exists.
    if (client) return WithClient(client, {}, [&](Client& c) { *out = c.GetProxyConfig(); });
    return RunGuarded([&] {
        try {
            const auto proxyFile = LoadConfig("http-proxy");
            const auto vantel = LoadConfig("vantel");
            // The "http-proxy" document takes precedence, and the "env/" keys of "vantel" serve
            // only as fallback.
            const std::string http =
                FirstText({{proxyFile.get(), "http-proxy"}, {vantel.get(), "env/http-proxy"}});
            const std::string https =
                FirstText({{proxyFile.get(), "https-proxy"}, {vantel.get(), "env/https-proxy"}});
            std::string noProxy;
            try {
                // The exclusions are looked up as a list first, and entries "a" and "b" come out
                // as "a,b". If that lookup raises a configuration error, the same key is tried as
                // plain text and then the fallback document.
                noProxy = JoinStrings(GetConfigStringList(*proxyFile, "no-proxy"), ",");
            } catch (const ConfigParserException&) {
                noProxy = FirstText({{proxyFile.get(), "no-proxy"}, {vantel.get(), "env/no-proxy"}});
            }
            *out = NewProxyRecord(http, https, noProxy);
        } catch (const std::exception& error) {
            RaiseAsInternal(error);
        }
    });
}

tav_error_t* tav_client_set_proxy(tav_client_t* client, const tav_http_proxy_t* proxy) {
    if (!proxy) return NullArgument();
    if (client) return WithClient(client, {}, [&](Client& c) { c.SetProxyConfig(proxy); });
    return RunGuarded([&] {
        try {
            const auto document = LoadConfig("http-proxy");
            // A null member of the record is stored as empty text, so passing null overwrites an
            // earlier value instead of keeping it.
            SetConfigString(*document, "http-proxy", proxy->http ? proxy->http : "");
            SetConfigString(*document, "https-proxy", proxy->https ? proxy->https : "");
            std::vector<std::string> hosts;
            const std::string list = proxy->no_proxy ? proxy->no_proxy : "";
            if (!list.empty()) {
                size_t start = 0;
                // Splits at commas without trimming spaces and keeps empty inner parts. For
                // "a,,b," the parts are "a", "" and "b": after the last comma start is 5, equal to
                // the size, so nothing more is added.
                for (;;) {
                    const size_t comma = list.find(',', start);
                    if (comma == std::string::npos) {
                        // A trailing comma adds no empty last part.
                        if (start < list.size()) hosts.push_back(list.substr(start));
                        break;
                    }
                    hosts.push_back(list.substr(start, comma - start));
                    start = comma + 1;
                }
            }
            // The list is written even when it has no hosts, which replaces the earlier exclusions
            // with an empty list.
            SetConfigStringList(*document, "no-proxy", hosts);
            SaveConfig(*document);
        } catch (const ConfigParserException& error) {
            // Handlers are tried in order, so a configuration error is reported as
            // kInvalidArgument before the general handler is considered. The reading entry has no
            // such handler and leaves these errors to RaiseAsInternal.
            throw TavErrorException(kInvalidArgument, error.what());
        } catch (const std::exception& error) {
            RaiseAsInternal(error);
        }
    });
}

}  // extern "C"
