/*
 * Feeds a window's check boxes and counter fields from a loopback socket, on the thread that runs
 * the event loop. The constructor finds the controls by object name and hooks readyRead; after
 * connect_to, each signal drains the socket into frame_, and a NUL sends the gathered text through
 * the parser to the matching controls. The controls belong to the window, so it has to outlive the
 * reading.
 */
#include "qt_reference_reader.h"

#include "app/qt_text.h"
#include "protocol/frame_parser.h"

#include <QCheckBox>
#include <QHostAddress>
#include <QLineEdit>

namespace bench {

QtReferenceReader::QtReferenceReader(QWidget* window)
    : output0_(window->findChild<QCheckBox*>(QStringLiteral("cb_output0"))),
      output1_(window->findChild<QCheckBox*>(QStringLiteral("cb_output1"))),
      input0_(window->findChild<QCheckBox*>(QStringLiteral("cb_input0"))),
      input1_(window->findChild<QCheckBox*>(QStringLiteral("cb_input1"))),
      counter0_(window->findChild<QLineEdit*>(QStringLiteral("ed_counter0"))),
      counter1_(window->findChild<QLineEdit*>(QStringLiteral("ed_counter1")))
{
    connect(&socket_, &QTcpSocket::readyRead, this, &QtReferenceReader::on_ready_read);
}

void QtReferenceReader::connect_to(std::uint16_t port)
{
    socket_.connectToHost(QHostAddress::LocalHost, port);
    socket_.waitForConnected(5000);
}

void QtReferenceReader::on_ready_read()
{
    const QByteArray bytes = socket_.readAll();
    // A frame may be split over several reads, so frame_ keeps its unfinished part between calls:
    // "out" and then "put;3" with its NUL still make one frame. A NUL with nothing before it is
    // skipped.
    for (char c : bytes) {
        if (c != '\0') {
            frame_.push_back(c);
        } else if (!frame_.empty()) {
            apply_frame(frame_);
            frame_.clear();
        }
    }
}

void QtReferenceReader::apply_frame(const std::string& frame)
{
    const tavrix::ParseResult result = tavrix::parse_frame(frame);
    // Results of other kinds leave the controls as they are.
    if (const auto* outputs = std::get_if<tavrix::OutputStates>(&result)) {
        output0_->setChecked(outputs->output0);
        output1_->setChecked(outputs->output1);
    } else if (const auto* inputs = std::get_if<tavrix::InputStates>(&result)) {
        input0_->setChecked(inputs->input0);
        input1_->setChecked(inputs->input1);
    } else if (const auto* counter = std::get_if<tavrix::CounterValue>(&result)) {
        (counter->index == 0 ? counter0_ : counter1_)->setText(to_qstring(counter->text));
    } else if (const auto* counters = std::get_if<tavrix::BothCounterValues>(&result)) {
        counter0_->setText(to_qstring(counters->counter0));
        counter1_->setText(to_qstring(counters->counter1));
    }
}

}  // namespace bench
