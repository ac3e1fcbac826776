// HTTP and WebSocket from Boost.Beast over Boost.Asio, all on one thread: the
// sessions, the publishing and the page's messages never run at the same
// time, so nothing here needs a lock but the page count and the port.
#include "ui_server.h"

#include "prompt_thread.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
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
// Replies queued for a page that does not read: past this it is dropped.
constexpr std::size_t kMaxQueued = 256;

}  // namespace

class WsSession;

struct UiServer::Impl {
    UiOptions options;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<std::uint16_t> port{0};
    std::set<std::shared_ptr<WsSession>> pages;
    std::atomic<std::size_t> pageCount{0};
    bool stopped = false;

    void Accept();
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(UiServer::Impl* server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

    void Run(http::request<http::string_body> request) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto self = shared_from_this();
        ws_.async_accept(request, [self](beast::error_code ec) {
            if (ec) return;
            self->server_->pages.insert(self);
            self->server_->pageCount = self->server_->pages.size();
            if (self->server_->options.hello) self->Queue(self->server_->options.hello(), false);
            self->Read();
        });
    }

    // A state text replaces one that is still waiting; replies keep their
    // order.
    void Queue(std::string text, bool state) {
        if (state && pendingState_ >= 0) {
            queue_[static_cast<std::size_t>(pendingState_)] = std::move(text);
            return;
        }
        if (queue_.size() >= kMaxQueued) {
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
                reply = self->server_->options.onMessage(text);
            }
            if (!reply.empty()) self->Queue(std::move(reply), false);
            self->Read();
        });
    }

    void Write() {
        if (closed_ || queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The front leaves the queue now; a state waiting behind it moves up.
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
    long pendingState_ = -1;  // index in queue_ of a state not yet sent
    bool writing_ = false;
    bool closed_ = false;
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(UiServer::Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void Run() {
        stream_.expires_after(std::chrono::seconds(10));
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(kMaxMessageBytes);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->Handle(self->parser_->release());
        });
    }

private:
    void Handle(http::request<http::string_body> request) {
        std::uint16_t port = server_->port;
        const std::string& ip = server_->options.ip;
        std::string_view host(request[http::field::host].data(), request[http::field::host].size());
        std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
        // Without these a page of another site, reached through a name that
        // resolves to this address, could drive the simulator.
        if (!HostAllowed(host, ip, port)) return Reply(request, http::status::forbidden, "refused: the Host header names another site\n");
        if (!OriginAllowed(origin, ip, port)) return Reply(request, http::status::forbidden, "refused: the page comes from another site\n");

        std::string_view target(request.target().data(), request.target().size());
        std::size_t query = target.find('?');
        if (query != std::string_view::npos) target = target.substr(0, query);

        if (websocket::is_upgrade(request)) {
            if (target != "/ws") return Reply(request, http::status::not_found, "no such socket\n");
            stream_.expires_never();
            auto session = std::make_shared<WsSession>(server_, stream_.release_socket());
            session->Run(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return Reply(request, http::status::method_not_allowed, "only GET\n");
        }
        if (target == "/") target = "/index.html";
        const Asset* asset = FindAsset(target);
        if (!asset) return Reply(request, http::status::not_found, "not found\n");

        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
        response->set(http::field::content_type, asset->type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        if (request.method() == http::verb::get) response->body().assign(reinterpret_cast<const char*>(asset->data), asset->size);
        response->prepare_payload();
        if (request.method() == http::verb::head) response->content_length(asset->size);
        Send(response, request.keep_alive());
    }

    void Reply(const http::request<http::string_body>& request, http::status status, const char* text) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = text;
        response->prepare_payload();
        Send(response, false);
    }

    void Send(std::shared_ptr<http::response<http::string_body>> response, bool keepAlive) {
        response->keep_alive(keepAlive);
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response, keepAlive](beast::error_code ec, std::size_t) {
            if (ec || !keepAlive) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->Run();
        });
    }

    UiServer::Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void UiServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || stopped) return;
        } else {
            // Small messages both ways: a change must not wait for the
            // peer's delayed acknowledgement.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(this, std::move(socket))->Run();
        }
        Accept();
    });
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
        if (error) *error = "can't serve the page on " + impl_->options.ip + ":" + std::to_string(impl_->options.port) + ": " + ec.message();
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        return false;
    }
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->Accept();
    impl_->thread = std::thread([this] {
        // A page's change is taken in by this thread: it must not wait for
        // a CPU behind other jobs after each wake-up.
        PreferPromptWakeUps();
        impl_->io.run();
    });
    return true;
}

void UiServer::Stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [this] {
        impl_->stopped = true;
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        auto pages = impl_->pages;
        for (const auto& page : pages) page->Close();
        impl_->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t UiServer::Port() const { return impl_->port; }

std::string UiServer::Url() const { return "http://" + impl_->options.ip + ":" + std::to_string(impl_->port) + "/"; }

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
