/*
 * Connects the client, keeps its access token current and repeats operations that failed. A
 * connect method obtains an OAuth client id and secret, or takes the given ones, trades them for
 * an access token and records its mode for Reconnect. RunConnected then carries operations through
 * three layers: a reconnect inside a failed attempt, the retries around the attempts, and one
 * token refresh around them both. The token, the OAuth pair and the retry policy are each guarded
 * by their own mutex and handed out as copies, so no caller holds a lock while a request is
 * running.
 */
#include "agentcore/client.h"

#include <picojson.h>

#include <cstdlib>
#include <cstring>

#include "agentcore/library.h"
#include "agentcore/rest.h"

namespace Tav {

// Returns a copy made under the lock, so a refresh on another thread can't change the text while a
// request is being built from it.
std::string Client::CurrentAccessToken() {
    std::lock_guard<std::mutex> lock(tokenLock_);
    return accessToken_;
}

void Client::StoreAccessToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(tokenLock_);
    accessToken_ = token;
}

void Client::SetRetryPolicy(uint32_t budget, tav_retry_callback callback, void* userData) {
    std::lock_guard<std::mutex> lock(policyLock_);
    retryPolicy_ = MakeRetryPolicy(budget, callback, userData);
}

// A budget of 0 means "not set" at the first two levels. With a request budget of 0 and a client
// budget of 5 the client's policy wins; with 0 in both, the library's reconnect policy does.
RetryPolicy Client::SelectRetryPolicy(const TavRequest* request) {
    if (request && request->retryPolicy.budget != 0) return request->retryPolicy;
    {
        // The inner block ends the lock before the library's settings are read.
        std::lock_guard<std::mutex> lock(policyLock_);
        if (retryPolicy_.budget != 0) return retryPolicy_;
    }
    return Settings().reconnectPolicy;
}

tav_http_response_t* NewResponseRecord(const TavResponse& response) {
    auto* record = new tav_http_response_t;
    // Assigns only the TavResponse part of the record; the cast picks the base class's assignment.
    static_cast<TavResponse&>(*record) = response;
    return record;
}

tav_http_proxy_t* NewProxyRecord(const std::string& http, const std::string& https,
                                 const std::string& noProxy) {
    // Zeroed memory matters here: if a later copy throws, the fields not yet reached are null when
    // the half-filled record is freed.
    auto* record = static_cast<tav_http_proxy_t*>(std::calloc(1, sizeof(tav_http_proxy_t)));
    if (!record) throw std::bad_alloc();
    try {
        record->http = DuplicateText(http);
        record->https = DuplicateText(https);
        record->no_proxy = DuplicateText(noProxy);
    } catch (...) {
        tav_http_proxy_free(record);
        throw;
    }
    return record;
}

// Throws kBadResponse unless the body is a JSON object whose "access_token" is a string. An empty
// string passes.
std::string ParseAccessToken(const std::string& body) {
    picojson::value value;
    const std::string error = ParseJson(body, value);
    // The redacted text is made first because both failure paths put it in the log and in the
    // exception.
    const std::string shown = RedactBody(body, true);
    if (!error.empty() || !value.is<picojson::object>()) {
        LibraryLog(kLogError, "can't parse json '" + shown + "': " + error);
        throw TavErrorException(kBadResponse, shown);
    }
    const auto& object = value.get<picojson::object>();
    const auto it = object.find("access_token");
    if (it == object.end() || !it->second.is<std::string>()) {
        LibraryLog(kLogError, "can't parse json '" + shown);
        throw TavErrorException(kBadResponse, shown);
    }
    return it->second.get<std::string>();
}

TavClient::TavClient(std::shared_ptr<TavConnection> connection)
    : connection_(std::move(connection)) {}

TavClient::~TavClient() {
    // The pair is released by the function stored with it. Both stay null unless
    // ConnectWithKeyPair was given a pair by its caller.
    if (keyPair_ && keyPairRelease_) keyPairRelease_(keyPair_);
}

std::pair<std::string, std::string> TavClient::GetOAuthClient() {
    // Id and secret are read under one lock, so a caller can't get a new id with an old secret.
    std::lock_guard<std::mutex> lock(oauthLock_);
    return {oauthClientId_, oauthClientSecret_};
}

void TavClient::SetOAuthClient(const std::string& id, const std::string& secret) {
    std::lock_guard<std::mutex> lock(oauthLock_);
    oauthClientId_ = id;
    oauthClientSecret_ = secret;
}

// Both members are checked before SetOAuthClient is called, so a malformed reply leaves the stored
// pair as it was.
void TavClient::ParseOAuthClient(const std::string& body) {
    picojson::value value;
    const std::string error = ParseJson(body, value);
    if (!error.empty() || !value.is<picojson::object>()) {
        LibraryLog(kLogError, "can't parse client ID and secret from '" + RedactBody(body, true) +
                                  "': " + error);
        throw TavErrorException(kBadResponse, "");
    }
    const auto& object = value.get<picojson::object>();
    const auto id = object.find("client_id");
    const auto secret = object.find("client_secret");
    if (id == object.end() || !id->second.is<std::string>() || secret == object.end() ||
        !secret->second.is<std::string>()) {
        LibraryLog(kLogError, "can't parse client ID and secret from '" + RedactBody(body, true) + "'");
        throw TavErrorException(kBadResponse, "");
    }
    SetOAuthClient(id->second.get<std::string>(), secret->second.get<std::string>());
}

// The operation may run several times, so it must be repeatable. One that needs the token has to
// read it inside its own body to pick up a refreshed one.
void TavClient::RunConnected(const Operation& operation, const RetryPolicy& policy) {
    if (!connection_) throw TavErrorException(kConnectionError, "client is not connected");
    try {
        RunWithRetries(WithReconnect(operation), policy, inFlight_);
    } catch (const TavErrorException& error) {
        // Only a 401 from the service's own domain leads to a refresh. Other errors, including a
        // 401 from elsewhere, go to the caller once the retries have given up.
        if (error.httpStatus() != 401 || !IsServiceDomain(error.domain())) throw;
        LibraryLog(kLogWarning, "refreshing token and try one more time...");
        RunTokenRequest([this] { FetchAccessToken(); });
        // This last run is the bare operation, without retries or reconnection, so whatever it
        // throws reaches the caller and a second 401 can't start another refresh.
        operation();
    }
}

// Wraps an operation so that a connection error reconnects the client before the error is passed
// on. The operation is captured by value, so the wrapper doesn't depend on the caller's object.
Operation TavClient::WithReconnect(const Operation& operation) {
    // Requests sent by Reconnect itself come through here too. Wrapping them would make a lost
    // connection start a reconnect within the reconnect.
    if (reconnectingNow_) return operation;
    return [this, operation] {
        try {
            operation();
        } catch (const TavErrorException& error) {
            if (error.code() != kConnectionError) throw;
            LibraryLog(kLogWarning,
                       std::string("failed to perform request: connection error. ") + error.what());
            // With no earlier successful connect there is no mode to repeat, so the error goes out
            // unchanged.
            if (mode_ == ConnectMode::None) {
                LibraryLog(kLogWarning, "couldn't reconnect because client is still not connected");
                throw;
            }
            LibraryLog(kLogWarning, "reconnecting to vantel...");
            Reconnect();
            // Thrown again even after a successful reconnect: the operation still hasn't run, and
            // RunWithRetries decides whether to repeat it. If Reconnect itself throws, its error
            // replaces this one.
            throw;
        }
    };
}

std::string TavClient::PerformWithRetries(const TavRequest& request) {
    std::string body;
    RunConnected([&] { body = connection_->Perform(request); }, SelectRetryPolicy(nullptr));
    return body;
}

void TavClient::Reconnect() {
    // The flag admits one reconnect at a time. A second, nested or from another thread, fails with
    // kInternalError and doesn't wait.
    if (reconnecting_.test_and_set()) throw TavErrorException(kInternalError, "reentrant reconnection attempt");
    reconnectingNow_ = true;
    // Built only after the flag was won, so a refused caller never clears the flag of the running
    // reconnect. The destructor also covers exits by exception. It resets reconnectingNow_ before
    // it frees the flag; the other way round it could wipe the value just set by the next
    // reconnect.
    struct Clear {
        TavClient* self;
        ~Clear() {
            self->reconnectingNow_ = false;
            self->reconnecting_.clear(std::memory_order_seq_cst);
        }
    } clear{this};
    // The location is refreshed before any login request is sent over the connection.
    RunConnected([this] { connection_->RefreshLocation(); }, Settings().reconnectPolicy);
    switch (mode_.load()) {
        case ConnectMode::None:
            throw TavErrorException(kInternalError,
                                    "reconnection for not connected client is impossible");
        case ConnectMode::SingleSignOn:
            Connect();
            break;
        case ConnectMode::UserCredentials:
            // The kept strings are passed by reference and then assigned to themselves by the
            // callee, which std::string allows.
            ConnectWithCredentials(keptUser_, keptPassword_);
            break;
        case ConnectMode::BearerToken:
            ConnectWithToken(keptToken_);
            break;
        case ConnectMode::OAuthClient:
            ConnectWithClient(keptClientId_, keptClientSecret_);
            break;
        case ConnectMode::KeyPair:
            // A null keyPair_ makes the callee load the shared pair again.
            ConnectWithKeyPair(keyPair_);
            break;
    }
}

// The reply to the create-client request supplies the pair that FetchAccessToken uses, so the
// order is fixed. The mode is set last, so a failed first connect leaves it at None.
void TavClient::Connect() {
    TavRequest request = MakeCreateClientRequest();
    request.viaUnixSocket = 1;
    ParseOAuthClient(PerformWithRetries(request));
    FetchAccessToken();
    mode_ = ConnectMode::SingleSignOn;
}

void TavClient::ConnectWithCredentials(const std::string& user, const std::string& password) {
    TavRequest request = MakeCreateClientRequest();
    request.user = user;
    request.password = password;
    ParseOAuthClient(PerformWithRetries(request));
    FetchAccessToken();
    mode_ = ConnectMode::UserCredentials;
    keptUser_ = user;
    keptPassword_ = password;
}

void TavClient::ConnectWithToken(const std::string& token) {
    TavRequest request = MakeCreateClientRequest();
    request.headers.push_back("Authorization: Bearer " + token);
    ParseOAuthClient(PerformWithRetries(request));
    FetchAccessToken();
    mode_ = ConnectMode::BearerToken;
    keptToken_ = token;
}

// Sends no create-client request. The given pair is tried by asking for a token, and it is stored
// and kept for Reconnect only once that has worked.
void TavClient::ConnectWithClient(const std::string& id, const std::string& secret) {
    RequestToken(id, secret, "");
    SetOAuthClient(id, secret);
    mode_ = ConnectMode::OAuthClient;
    keptClientId_ = id;
    keptClientSecret_ = secret;
}

namespace {

std::string ParseEnvTempDirectory(const std::string& body) {
    const picojson::object object = ParseReplyObject(body, "can't parse json '");
    const auto it = object.find("tempDirectory");
    if (it == object.end() || !it->second.is<std::string>()) {
        LibraryLog(kLogError, "can't find  '" + RedactBody(body, true) + "': ");
        throw TavErrorException(kBadResponse, "");
    }
    return it->second.get<std::string>();
}

}  // namespace

// A null pair means the shared one, found through the temp directory in the environment reply.
// That one lives only for this call; a pair from the caller is copied, so the caller's object
// isn't needed afterwards.
void TavClient::ConnectWithKeyPair(const RsaKeyPair* pair) {
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> loaded(nullptr, &FreeRsaKeyPair);
    if (!pair) {
        loaded.reset(LoadSharedKeyPair(ParseEnvTempDirectory(PerformWithRetries(MakeEnvironmentRequest()))));
        pair = loaded.get();
    }
    const std::string assertion = MakeKeyPairAssertion(*pair, Settings().unitName);
    TavRequest request = MakeCreateClientRequest();
    request.headers.push_back("Authorization: Bearer pki." + assertion);
    ParseOAuthClient(PerformWithRetries(request));
    mode_ = ConnectMode::KeyPair;
    FetchAccessToken();
    // On a reconnect the argument is keyPair_ itself; the comparison avoids freeing and replacing
    // the pair in use.
    if (!loaded && pair != keyPair_) {
        RsaKeyPair* copy = CopyRsaKeyPair(*pair);
        if (keyPair_ && keyPairRelease_) keyPairRelease_(keyPair_);
        keyPair_ = copy;
        keyPairRelease_ = &FreeRsaKeyPair;
    }
}

std::string TavClient::RequestToken(const std::string& givenId, const std::string& givenSecret,
                                    const std::string& scope) {
    std::string id = givenId, secret = givenSecret;
    // An empty id takes both values from the stored client; a secret given with it is ignored.
    if (id.empty()) std::tie(id, secret) = GetOAuthClient();
    if (id.empty() || secret.empty()) throw TavErrorException(kBadCredentials, "");
    std::string body;
    try {
        body = connection_->Perform(MakeClientCredentialsTokenRequest(id, secret, scope));
    } catch (const TavErrorException& error) {
        const bool invalidClient =
            error.httpStatus() == 401 &&
            (error.serverCode() == "InvalidClient" || error.serverCode() == "INVALID_CLIENT");
        // A rejected client can be replaced only if an earlier connect left a mode to repeat. If a
        // reconnect is already running, the nested call throws, which ends the recursion.
        if (invalidClient && mode_ != ConnectMode::None) {
            LibraryLog(kLogWarning,
                       "token request failed with 401. Client Id and Secret are expired or not "
                       "valid. Trying to reconnect...");
            Reconnect();
            LibraryLog(kLogInfo, "reconnected, now repeat a token's request..");
            // Reconnecting may have stored a new pair, so the repeat has to read it again.
            std::tie(id, secret) = GetOAuthClient();
            body = connection_->Perform(MakeClientCredentialsTokenRequest(id, secret, scope));
            LibraryLog(kLogInfo, "new token has been received");
        } else if (error.code() == kUnsupportedProtocol) {
            LibraryLog(kLogWarning, "token request failed with unsupported protocol error. Try again...");
            // One plain repeat with the same values; a second failure goes to the caller.
            body = connection_->Perform(MakeClientCredentialsTokenRequest(id, secret, scope));
        } else {
            throw;
        }
    }
    const std::string token = ParseAccessToken(body);
    StoreAccessToken(token);
    return token;
}

std::string TavClient::FetchAccessToken() { return RequestToken("", "", ""); }

void TavClient::GetAuthToken(char* buffer, const char* scope, size_t length, size_t* outLength) {
    const auto [id, secret] = GetOAuthClient();
    if (id.empty() || secret.empty()) throw TavErrorException(kBadCredentials, "");
    CopyToBuffer(RequestToken(id, secret, scope ? scope : ""), buffer, length, outLength);
}

// Trades the current access token for one with the wanted scope and copies it out without storing
// it. A null scope is sent as an empty one.
void TavClient::GetGlobalAuthToken(char* buffer, const char* scope, size_t length,
                                   size_t* outLength) {
    const std::string wanted = scope ? scope : "";
    std::string body;
    // At most two passes: a 400 in the first fetches a new access token, and a 400 in the second
    // is thrown.
    for (bool repeated = false;; repeated = true) {
        try {
            RunConnected(
                [&] {
                    // The token is read inside the operation, so the second pass sends the one
                    // just fetched.
                    body = connection_->Perform(MakeJwtBearerTokenRequest(CurrentAccessToken(), wanted));
                },
                SelectRetryPolicy(nullptr));
            break;
        } catch (const TavErrorException& error) {
            if (error.httpStatus() != 400 || repeated) throw;
            LibraryLog(kLogWarning,
                       std::string("failed to perform request: Bad Request (400). ") + error.what());
            LibraryLog(kLogWarning, "refreshing token and trying one more time...");
            FetchAccessToken();
        }
    }
    CopyToBuffer(ParseAccessToken(body), buffer, length, outLength);
}

void TavClient::GetClientOAuth2Id(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(GetOAuthClient().first, buffer, length, outLength);
}

void TavClient::GetClientOAuth2Secret(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(GetOAuthClient().second, buffer, length, outLength);
}

// Drops the connection's handles first, then aborts the runs registered in inFlight_, the registry
// that RunConnected passes to its retries.
void TavClient::AbortAll() {
    if (connection_) connection_->DropHandles();
    inFlight_.AbortAll();
}

}  // namespace Tav
