#include "net/tcp_client.h"

#include "net/net_error.h"

namespace tavrix::net {

TcpClient::~TcpClient()
{
    if (writer_)
        writer_->close();
}

void TcpClient::Connect()
{
    if (Connected())
        throw NetError("Already connected");
    if (Host.empty())
        throw NetError("A host is required");
    if (Port == 0)
        throw NetError("A port is required");
    writer_.reset();  // whatever the last connection left behind
    reader_.reset();

    UniqueFd fd;
    {
        ConnectAttempt attempt(Host, Port, ConnectTimeout);
        if (WaitForConnect) {
            if (!WaitForConnect(attempt))
                throw ConnectCancelled();
        } else {
            attempt.wait();
        }
        fd = attempt.take();
    }
    auto socket = std::make_shared<SocketHandle>(std::move(fd));
    writer_ = std::make_unique<WriteEnd>(socket);
    reader_ = std::make_unique<ReadEnd>(socket);

    if (OnConnected) {
        try {
            OnConnected();
        } catch (...) {
            writer_->close();
            writer_.reset();
            reader_.reset();
            throw;
        }
    }
}

void TcpClient::Disconnect()
{
    if (!writer_)
        return;
    reader_.reset();
    // Our end goes now; a reader that still holds the other keeps the
    // descriptor alive until its blocked read has returned.
    const std::unique_ptr<WriteEnd> closing = std::move(writer_);
    if (closing->close() && OnDisconnected)
        OnDisconnected();
}

void TcpClient::Write(std::string_view bytes)
{
    if (!writer_)
        throw ConnectionClosedError();
    writer_->write_all(bytes, SendTimeout);  // checks open and peer itself
}

bool TcpClient::TryWrite(std::string_view bytes)
{
    if (!writer_)
        throw ConnectionClosedError();
    return writer_->try_write(bytes, SendTimeout);
}

}  // namespace tavrix::net

namespace tavrix::net {

void TcpClient::Flush()
{
    if (writer_)
        writer_->try_write({}, SendTimeout);
}

}  // namespace tavrix::net
