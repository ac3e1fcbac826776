// HTTP and WebSocket from Boost.Beast over Boost.Asio, all on one thread: the
// sessions, the publishing and the page's messages never run at the same
// time, so nothing here needs a lock but the page count and the port.
#include "ui_server.h"

#include "netio.h"
#include "prompt_thread.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <thread>

namespace krnui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A page's control messages are small; anything bigger is not ours.
constexpr std::size_t kMaxMessageBytes = 16 * 1024;
// Bytes queued for a page that does not read (its latest state and the
// answers to its messages): past this the page is closed.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// HTTP connections at once (each a descriptor); past it the one that has
// waited longest for a request is closed (Admit). Fewer when the process's
// descriptor limit leaves fewer (ConnectionCap).
constexpr std::size_t kMaxConnections = 64;
// Descriptors the rest of the process may need beside its page servers: the
// device port's waiting connections and its exchange, the library's sockets
// and log, a recording, the debug bridge's pipes.
constexpr long kProcessNeeds = 12;
// The cap never goes below this, whatever the limit: past what is really
// free, an accept that finds no descriptor makes room instead (Accept).
constexpr std::size_t kMinConnections = 4;
// WebSockets at once; past it an upgrade is answered 503.
constexpr std::size_t kMaxPages = 16;
// API answers that wait (ApiAnswer::later) at once; past it such a request
// is answered 503. A waiting connection is busy, so it never makes room for
// a newcomer: without this cap, clients that each open a long wait could
// hold every connection and keep everyone else out until their waits end.
constexpr std::size_t kMaxAwaiting = 16;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// What one connection's read buffer may hold: a request's headers, the part
// of its body not yet parsed and what the peer sent after it. Beast's parser
// counts neither chunk sizes, chunk extensions nor trailers against the
// header limit, so only this bounds the bytes it waits on.
constexpr std::size_t kMaxBufferBytes = kMaxHeaderBytes + kMaxApiBodyBytes + 8 * 1024;
// For a whole request to come in, and for an answer to be taken.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// What Beast takes of a handshake read before it starts: its read buffer
// (tcp_frame_size, private to it). More fails the handshake with an error.
constexpr std::size_t kEarlyBytes = 1536;
// An HTTP connection reads at most this much at a time (PieceReads), so that
// what it has read past a request when that request turns into a WebSocket
// fits kEarlyBytes beside the handshake's fields; the rest of a first message
// sent with the upgrade is still in the socket for the WebSocket to read.
constexpr std::size_t kReadPiece = 1024;
// After a last answer, how long and how much of what the peer still sends
// is read and dropped before the close.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;
// The pause after an accept that failed.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Calls the tool's handler of one request or message: false when it threw.
// What it throws is that one connection's fault: the caller closes that
// connection (an API request is answered 500 first), and every other
// connection goes on.
template <class Call>
bool Guarded(Call call) {
    try {
        call();
        return true;
    } catch (...) {
        return false;
    }
}

// Beast's rate policy, used only to bound the size of each read (kReadPiece):
// never a wait, never a limit on writes.
class PieceReads {
    friend beast::rate_policy_access;
    std::size_t available_read_bytes() const noexcept { return kReadPiece; }
    std::size_t available_write_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t) const noexcept {}
    void on_timer() const noexcept {}
};
using HttpStream = beast::basic_stream<tcp, asio::any_io_executor, PieceReads>;

}  // namespace

class WsSession;
class HttpSession;

using AssetBody = http::span_body<const char>;

// All of it is used on the server's thread alone, but for `port` and
// `pageCount`, which are atomic.
struct UiServer::Impl {
    UiOptions options;
    // Listening on every address: the names and addresses a page may use.
    std::vector<std::string> ownNames;
    std::atomic<std::uint16_t> port{0};
    // Declared before the io_context: the sessions that its destruction
    // frees take themselves out of these.
    std::size_t webSockets = 0;                  // sessions from the upgrade on, handshake included
    std::size_t awaiting = 0;                    // HTTP sessions whose answer waits (Await)
    std::set<HttpSession*> connections;          // HTTP connections not (yet) upgraded
    std::set<std::shared_ptr<WsSession>> pages;  // open WebSockets that get the states
    std::atomic<std::size_t> pageCount{0};
    bool stopped = false;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    std::thread thread;

    // HTTP connections at once: kMaxConnections, or what the descriptor
    // limit leaves (set by Start).
    std::size_t maxConnections = kMaxConnections;
    // Descriptors this server counts on (its connections and pages),
    // promised out of the process's (Promised) while it runs.
    long promised = 0;

    void Accept();
    void Admit(tcp::socket socket);
    // The connection that has waited longest for a request, or nullptr
    // when every one is busy answering.
    HttpSession* Oldest() const;
};

namespace {

// Descriptors promised to the page servers running in this process (the
// simulator runs two, --ui and --control): what one measures as free at its
// start, the others may already count on.
std::atomic<long> promisedDescriptors{0};

// The smaller of kMaxConnections and what the descriptor limit leaves once
// the process's own needs, the pages and the other servers are counted.
std::size_t ConnectionCap() {
    long left = netio::DescriptorsLeft();
    if (left < 0) return kMaxConnections;  // no small limit on this OS
    long free = left - kProcessNeeds - static_cast<long>(kMaxPages) - promisedDescriptors.load();
    return static_cast<std::size_t>(
        std::clamp(free, static_cast<long>(kMinConnections), static_cast<long>(kMaxConnections)));
}

bool OutOfDescriptors(const beast::error_code& ec) {
    return ec.category() == boost::system::system_category() && netio::OutOfDescriptors(ec.value());
}

}  // namespace

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(UiServer::Impl* server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {
        ++server_->webSockets;
    }
    ~WsSession() { --server_->webSockets; }

    // `early`: bytes the peer sent after the request, before the answer.
    void Run(http::request<http::string_body> request, std::string early) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto self = shared_from_this();
        // Beast echoes any close code it does not know as reserved (5000,
        // 1012, ...). A code a client may not send fails the connection with
        // 1002: the close frame goes out from here, before Beast's echo,
        // which then finds the closing handshake under way and sends none.
        std::weak_ptr<WsSession> weak = self;
        ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
            auto session = weak.lock();
            if (!session || kind != websocket::frame_type::close || session->closing_) return;
            std::uint16_t code = session->ws_.reason().code;
            if (code == websocket::close_code::none || CloseCodeAllowed(code)) return;
            session->closing_ = true;
            session->ws_.async_close(websocket::close_code::protocol_error,
                                     [session](beast::error_code) { session->Close(); });
        });
        auto opened = [self](beast::error_code ec) {
            if (ec) return;
            self->server_->pages.insert(self);
            self->server_->pageCount = self->server_->pages.size();
            if (self->server_->options.hello) {
                std::string hello;
                if (!Guarded([&] { hello = self->server_->options.hello(); })) return self->Close();
                self->Queue(std::move(hello), false);
            }
            self->Read();
        };
        if (early.empty()) return ws_.async_accept(request, opened);
        // Beast keeps bytes read before the handshake only when it reads the
        // request itself, from a buffer of kEarlyBytes: it gets the request
        // again, in the few fields the handshake uses (checked already), and
        // what followed it.
        early_ = "GET /ws HTTP/1.1\r\nHost: " + std::string(request[http::field::host]) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                 std::string(request[http::field::sec_websocket_key]) +
                 "\r\nSec-WebSocket-Version: " + std::string(request[http::field::sec_websocket_version]) + "\r\n\r\n" +
                 early;
        if (early_.size() > kEarlyBytes) {
            // Reads of kReadPiece and a Host that passed the checks keep
            // this from happening; were it to, the handshake would fail
            // with an error, so the connection closes as for a bad one.
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        ws_.async_accept(asio::buffer(early_), opened);
    }

    // A state text replaces one that is still waiting; replies keep their
    // order.
    void Queue(std::string text, bool state) {
        if (closed_ || closing_) return;  // nothing may follow a close frame
        if (state && pendingState_ >= 0) {
            std::string& waiting = queue_[static_cast<std::size_t>(pendingState_)];
            queuedBytes_ = queuedBytes_ - waiting.size() + text.size();
            waiting = std::move(text);
            if (queuedBytes_ > kMaxQueuedBytes) Close();
            return;
        }
        queuedBytes_ += text.size();
        if (queuedBytes_ > kMaxQueuedBytes) {
            Close();
            return;
        }
        queue_.push_back(std::move(text));
        if (state) pendingState_ = static_cast<long>(queue_.size()) - 1;
        if (!writing_) Write();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        server_->pages.erase(shared_from_this());
        server_->pageCount = server_->pages.size();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void Read() {
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            bool binary = !self->ws_.got_text();
            std::string reply;
            if (binary) {
                reply = R"({"type":"error","message":"control messages are JSON text, not binary"})";
            } else if (self->server_->options.onMessage) {
                if (!Guarded([&] { reply = self->server_->options.onMessage(text); })) return self->Close();
            }
            if (!reply.empty()) self->Queue(std::move(reply), false);
            self->Read();
        });
    }

    void Write() {
        if (closed_ || closing_ || queue_.empty()) {
            queuedBytes_ -= current_.size();
            current_.clear();
            writing_ = false;
            return;
        }
        writing_ = true;
        // The front leaves the queue now; a state waiting behind it moves up.
        // Its bytes count until it is written.
        queuedBytes_ -= current_.size();
        current_ = std::move(queue_.front());
        queue_.pop_front();
        if (pendingState_ >= 0) --pendingState_;
        auto self = shared_from_this();
        ws_.text(true);
        ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            self->Write();
        });
    }

    UiServer::Impl* server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::string current_;
    std::string early_;
    std::size_t queuedBytes_ = 0;  // queue_ and current_
    long pendingState_ = -1;       // index in queue_ of a state not yet sent
    bool closing_ = false;         // a close of ours is under way (a refused close code)
    bool writing_ = false;
    bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(UiServer::Impl* server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {
        server_->connections.insert(this);
    }
    ~HttpSession() {
        EndAwait();
        server_->connections.erase(this);
    }

    void Run() {
        stream_.expires_after(kRequestTimeout);
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxApiBodyBytes);
        waiting_ = true;
        waitingSince_ = std::chrono::steady_clock::now();
        auto self = shared_from_this();
        http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->waiting_ = false;
                return self->Refuse(ec);
            }
            // Our pages send no body and the API's bodies are small, sent
            // with a length by every client we document: a chunked body is
            // refused before any of it is read, and with it the parts of
            // chunked coding that no limit of the parser counts.
            if (self->parser_->get().count(http::field::transfer_encoding) > 0) {
                self->waiting_ = false;
                return self->Reply(self->parser_->get().version(), http::status::length_required,
                                   "refused: a request body must come with a Content-Length, not a "
                                   "Transfer-Encoding\n");
            }
            if (self->parser_->is_done()) {
                self->waiting_ = false;
                return self->Handle(self->parser_->release());
            }
            http::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, std::size_t) {
                self->waiting_ = false;
                if (ec) return self->Refuse(ec);
                self->Handle(self->parser_->release());
            });
        });
    }

    // Waiting for (the rest of) a request, and since when: a connection
    // that may make room for a new one.
    bool Waiting() const { return waiting_; }
    std::chrono::steady_clock::time_point WaitingSince() const { return waitingSince_; }

    // Closed to make room: its read ends with an error, and the session
    // with it.
    void Evict() {
        server_->connections.erase(this);
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    // A request that could not be read: the client is told why when it sent
    // something that is not HTTP or too much of it; a connection that ended
    // or timed out is only closed.
    void Refuse(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            return Reply(11, http::status::request_header_fields_too_large,
                         "refused: request headers over " + std::to_string(kMaxHeaderBytes / 1024) + " KiB\n");
        }
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
            return Reply(11, http::status::payload_too_large,
                         "refused: a request body over " + std::to_string(kMaxApiBodyBytes / 1024) + " KiB\n");
        }
        if (ec.category() == beast::error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return Reply(11, http::status::bad_request, "refused: not an HTTP request (" + ec.message() + ")\n");
        }
    }

    void Handle(http::request<http::string_body> request) {
        std::uint16_t port = server_->port;
        const std::string& ip = server_->options.ip;
        // One of each: with two, which one a check reads and which one a
        // proxy or the page's script would read may differ.
        if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1) {
            return Reply(request.version(), http::status::bad_request,
                         "refused: more than one Host or Origin header\n");
        }
        std::string_view host(request[http::field::host].data(), request[http::field::host].size());
        std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
        // Without these a page of another site, reached through a name that
        // resolves to this address, could drive the simulator.
        if (!HostAllowed(host, ip, port, server_->ownNames)) {
            return Reply(request.version(), http::status::forbidden, "refused: the Host header names another site\n");
        }
        if (!OriginAllowed(origin, ip, port, server_->ownNames)) {
            return Reply(request.version(), http::status::forbidden, "refused: the page comes from another site\n");
        }

        std::string_view target(request.target().data(), request.target().size());
        std::size_t query = target.find('?');
        if (query != std::string_view::npos) target = target.substr(0, query);

        if (server_->options.api && target.substr(0, 5) == "/api/" && !websocket::is_upgrade(request)) {
            ApiRequest api;
            api.method = std::string(request.method_string());
            api.path = std::string(target);
            api.contentType = std::string(request[http::field::content_type]);
            api.body = request.body();
            ApiAnswer answer;
            if (!Guarded([&] { answer = server_->options.api(api); })) return Failed(request.version());
            if (answer.later) {
                if (server_->awaiting >= kMaxAwaiting) {
                    return Answer(request.version(), false,
                                  {503,
                                   R"({"ok":false,"error":"busy: )" + std::to_string(kMaxAwaiting) +
                                       R"( requests that wait are open already; send it again once one has ended"})",
                                   nullptr});
                }
                ++server_->awaiting;
                awaiting_ = true;
                Watch();
                return Await(request.version(), request.keep_alive(), std::move(answer.later));
            }
            return Answer(request.version(), request.keep_alive(), std::move(answer));
        }
        if (!server_->options.page)
            return Reply(request.version(), http::status::not_found, "not found: this port serves only /api/\n");

        if (websocket::is_upgrade(request)) {
            if (target != "/ws") return Reply(request.version(), http::status::not_found, "no such socket\n");
            if (server_->webSockets >= kMaxPages) {
                return Reply(request.version(), http::status::service_unavailable,
                             "refused: " + std::to_string(kMaxPages) + " pages are open already\n");
            }
            stream_.expires_never();
            server_->connections.erase(this);
            // What came after the request (a first message sent in the same
            // write) belongs to the WebSocket.
            std::string early = beast::buffers_to_string(buffer_.data());
            auto session = std::make_shared<WsSession>(server_, stream_.release_socket());
            session->Run(std::move(request), std::move(early));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return Reply(request.version(), http::status::method_not_allowed, "only GET\n");
        }
        if (target == "/") target = "/index.html";
        const Asset* asset = FindAsset(target);
        if (!asset) return Reply(request.version(), http::status::not_found, "not found\n");

        // The embedded bytes themselves, not a copy per answer: a page's
        // files are 1.5 MB, and a peer that never reads holds its answer.
        auto response = std::make_shared<http::response<AssetBody>>(http::status::ok, request.version());
        response->set(http::field::content_type, asset->type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        if (request.method() == http::verb::get)
            response->body() = AssetBody::value_type(reinterpret_cast<const char*>(asset->data), asset->size);
        response->prepare_payload();
        if (request.method() == http::verb::head) response->content_length(asset->size);
        Send(response, request.keep_alive());
    }

    void Answer(unsigned version, bool keepAlive, ApiAnswer answer) {
        auto response =
            std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), version);
        response->set(http::field::content_type, "application/json");
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->body() = std::move(answer.body);
        response->prepare_payload();
        Send(response, keepAlive);
    }

    void Failed(unsigned version) {
        Answer(version, false,
               {500, R"({"ok":false,"error":"internal error: the request's handler failed"})", nullptr});
    }

    // Ends the wait (its place goes back to the cap) and the watch on its
    // peer, whose handler runs all the same (Continue waits for it).
    void EndAwait() {
        if (!awaiting_) return;
        awaiting_ = false;
        --server_->awaiting;
        beast::error_code ignored;
        if (watching_) stream_.socket().cancel(ignored);
    }

    // While an answer waits, reads what the peer sends (kept for the next
    // request, as much as the buffer holds): an end of stream or an error
    // means the peer has gone, and the wait gives its place back at once
    // instead of holding it for its whole time-out. A peer that has closed
    // only its sending half counts as gone, as it does to most servers.
    void Watch() {
        // A peer still sending is still there; what it sends past a piece
        // stays in the socket, as it would for the next request.
        if (!awaiting_ || buffer_.size() >= kReadPiece) return;
        std::size_t room = kReadPiece - buffer_.size();
        watching_ = true;
        auto self = shared_from_this();
        stream_.socket().async_read_some(buffer_.prepare(room), [self](beast::error_code ec, std::size_t n) {
            self->watching_ = false;
            self->buffer_.commit(n);
            if (self->next_ != Next::None) return self->Continue(self->next_ == Next::Request);
            if (!self->awaiting_) return;
            if (ec) {
                self->EndAwait();
                self->timer_.cancel();
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
                return;
            }
            self->Watch();
        });
    }

    // After an answer: the next request, or the close. One read at a time
    // on a socket: a watch still ending goes first (its handler comes back
    // here).
    void Continue(bool keepAlive) {
        if (watching_) {
            next_ = keepAlive ? Next::Request : Next::Close;
            return;
        }
        next_ = Next::None;
        if (!keepAlive) return CloseAfterAnswer();
        Run();
    }

    // An answer that waits for something: asked again every millisecond.
    // The read timeout stands down meanwhile; `later` keeps its deadline.
    void Await(unsigned version, bool keepAlive, std::function<bool(ApiAnswer*)> later) {
        if (!stream_.socket().is_open()) return;  // the peer went (Watch)
        stream_.expires_never();
        ApiAnswer answer;
        bool ready = false;
        if (!Guarded([&] { ready = later(&answer); })) {
            EndAwait();
            return Failed(version);
        }
        if (ready) {
            EndAwait();
            return Answer(version, keepAlive, std::move(answer));
        }
        timer_.expires_after(std::chrono::milliseconds(1));
        auto self = shared_from_this();
        timer_.async_wait([self, version, keepAlive, later = std::move(later)](beast::error_code ec) mutable {
            if (ec) return;
            self->Await(version, keepAlive, std::move(later));
        });
    }

    void Reply(unsigned version, http::status status, std::string text) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = std::move(text);
        response->prepare_payload();
        Send(response, false);
    }

    template <class Body>
    void Send(std::shared_ptr<http::response<Body>> response, bool keepAlive) {
        response->keep_alive(keepAlive);
        // A peer that does not read its answer is let go like one that does
        // not send its request.
        stream_.expires_after(kRequestTimeout);
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response, keepAlive](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->Continue(keepAlive);
        });
    }

    // Closing with unread bytes from the peer (the rest of a request that was
    // refused) would reset the connection, and the peer could lose the answer
    // before reading it: the rest is read and dropped first, a little of it
    // for a little while.
    void CloseAfterAnswer() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        buffer_.consume(buffer_.size());
        // The first to make room for a newcomer.
        waiting_ = true;
        waitingSince_ = std::chrono::steady_clock::time_point::min();
        Drain();
    }

    void Drain() {
        auto self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(4096), [self](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kLingerBytes) return;
            self->Drain();
        });
    }

    UiServer::Impl* server_;
    HttpStream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_{kMaxBufferBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point waitingSince_;
    bool awaiting_ = false;  // counted in server_->awaiting
    bool watching_ = false;  // a read of Watch is under way
    enum class Next { None, Request, Close };
    Next next_ = Next::None;  // what follows once that read has ended
    std::size_t drained_ = 0;
};

void UiServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopped) return;
        if (ec) {
            // Out of descriptors (the limit is lower than measured, or
            // another part of the process took them): the connection that
            // has waited longest for a request gives its own, as it would
            // at the cap.
            if (OutOfDescriptors(ec)) {
                if (HttpSession* oldest = Oldest()) {
                    oldest->Evict();
                    return Accept();
                }
            }
            // Nothing to close: the connection stays in the backlog and the
            // acceptor readable, so accepting again at once would fail the
            // same way in a busy loop.
            acceptRetry.expires_after(kAcceptBackoff);
            acceptRetry.async_wait([this](beast::error_code waitEc) {
                if (!waitEc && !stopped) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

// Past the cap the connection that has waited longest for a request makes
// room: clients that hold connections open, or send their requests slowly,
// can't keep a newcomer out. With every connection busy answering, the
// newcomer is refused instead.
HttpSession* UiServer::Impl::Oldest() const {
    HttpSession* oldest = nullptr;
    for (HttpSession* c : connections) {
        if (c->Waiting() && (!oldest || c->WaitingSince() < oldest->WaitingSince())) oldest = c;
    }
    return oldest;
}

void UiServer::Impl::Admit(tcp::socket socket) {
    if (connections.size() >= maxConnections) {
        HttpSession* oldest = Oldest();
        if (!oldest) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        oldest->Evict();
    }
    // Small messages both ways: a change must not wait for the peer's
    // delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(this, std::move(socket))->Run();
}

UiServer::UiServer(UiOptions options) : impl_(new Impl) { impl_->options = std::move(options); }

UiServer::~UiServer() { Stop(); }

bool UiServer::Start(std::string* error) {
    beast::error_code ec;
    asio::ip::address address = asio::ip::make_address(impl_->options.ip, ec);
    if (ec || !address.is_v4()) {
        if (error) *error = "--ui: not an IPv4 address: \"" + impl_->options.ip + "\"";
        return false;
    }
    tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error)
            *error = "can't serve the page on " + impl_->options.ip + ":" + std::to_string(impl_->options.port) + ": " +
                     ec.message();
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        return false;
    }
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->maxConnections = ConnectionCap();
    impl_->promised = static_cast<long>(impl_->maxConnections + kMaxPages);
    promisedDescriptors += impl_->promised;
    if (address.to_v4() == asio::ip::address_v4::any()) impl_->ownNames = OwnNamesAndAddresses();
    impl_->Accept();
    impl_->thread = std::thread([this] {
        // A page's change is taken in by this thread: it must not wait for
        // a CPU behind other jobs after each wake-up.
        PreferPromptWakeUps();
        // What Beast or Asio throws from inside a connection's handler (its
        // parser, say) leaves run(); the handler, and the session it held,
        // are gone by then, so that connection is closed, and the server
        // goes on with every other one.
        for (;;) {
            try {
                impl_->io.run();
                return;
            } catch (...) {}
        }
    });
    return true;
}

void UiServer::Stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [this] {
        impl_->stopped = true;
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->acceptRetry.cancel();
        auto pages = impl_->pages;
        for (const auto& page : pages) page->Close();
        auto connections = impl_->connections;
        for (HttpSession* connection : connections) connection->Evict();
        impl_->io.stop();
    });
    impl_->thread.join();
    promisedDescriptors -= impl_->promised;
    impl_->promised = 0;
}

std::size_t UiServer::MaxConnections() const { return impl_->maxConnections; }

std::uint16_t UiServer::Port() const { return impl_->port; }

std::string UiServer::Url() const {
    std::string host = impl_->options.ip;
    if (host == "0.0.0.0") {
        // An address, not the name: a name need not resolve elsewhere.
        host = "127.0.0.1";
        for (const std::string& own : impl_->ownNames) {
            if (!own.empty() && own.find_first_not_of("0123456789.") == std::string::npos) {
                host = own;
                break;
            }
        }
    }
    return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

std::string UiServer::AllowedHosts() const {
    std::string text = "localhost, 127.x.y.z, [::1]";
    if (impl_->options.ip == "0.0.0.0") {
        for (const std::string& own : impl_->ownNames) text += ", " + own;
    } else if (impl_->options.ip.rfind("127.", 0) != 0) {
        text += ", " + impl_->options.ip;
    }
    return text;
}

void UiServer::Publish(std::string text) {
    auto shared = std::make_shared<std::string>(std::move(text));
    asio::post(impl_->io, [this, shared] {
        // A copy: a page that can't keep up leaves the set while we go.
        auto pages = impl_->pages;
        for (const auto& page : pages) page->Queue(*shared, true);
    });
}

std::size_t UiServer::PageCount() const { return impl_->pageCount; }

}  // namespace krnui
