#pragma once

#include <QObject>
#include <QTcpSocket>

#include <cstdint>
#include <string>

class QCheckBox;
class QLineEdit;
class QWidget;

namespace bench {

// The straightforward Qt way to read the device, for comparison: QTcpSocket on
// the UI thread, split at NUL on readyRead, the same parser, the same controls.
class QtReferenceReader : public QObject {
    Q_OBJECT
public:
    explicit QtReferenceReader(QWidget* window);
    void connect_to(std::uint16_t port);

private:
    void on_ready_read();
    void apply_frame(const std::string& frame);

    QTcpSocket socket_;
    std::string frame_;
    QCheckBox* output0_;
    QCheckBox* output1_;
    QCheckBox* input0_;
    QCheckBox* input1_;
    QLineEdit* counter0_;
    QLineEdit* counter1_;
};

}  // namespace bench
