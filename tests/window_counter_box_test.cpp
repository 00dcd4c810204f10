// A counter value as the device sends it, in the counter boxes: the text is
// the whole value, and what the box draws says when digits are missing.

#include "app/counter_box.h"
#include "window_fixture.h"

#include <QImage>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <utility>

namespace {

const QChar ellipsis(0x2026);

enum class State { unfocused, focused, disconnected };

struct CounterCase {
    const char* name;
    QString value;
    State state;
    bool cut;  // drawn with an ellipsis in place of the digits that do not fit
};

void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

class CounterBoxTest : public WindowTest, public ::testing::WithParamInterface<CounterCase> {
protected:
    void TearDown() override
    {
        WindowTest::TearDown();
        QApplication::setCursorFlashTime(flash_time_);
    }

    const int flash_time_ = QApplication::cursorFlashTime();

    // The box as a plain edit box of the same place, margins, font and state
    // draws `text`: the whole text, from its first character.
    QImage plain_rendering(QLineEdit* box, const QString& text, bool focused = false)
    {
        QLineEdit plain(box->parentWidget());
        plain.setGeometry(box->geometry());
        plain.setTextMargins(box->textMargins());
        plain.setText(text);
        plain.setCursorPosition(0);
        plain.stackUnder(box);
        plain.show();
        if (focused) {
            plain.setFocus();
            EXPECT_TRUE(wait_for([&] { return plain.hasFocus(); }));
        }
        return plain.grab().toImage();
    }

    // The rows of the box's inside that hold text: pixels nearer the darkest
    // one than the background, whatever the colours of the box's state.
    static std::pair<int, int> text_rows(const QImage& image)
    {
        const int edge = 3 * static_cast<int>(image.devicePixelRatio());
        const int background = qGray(image.pixel(edge, edge));
        int darkest = background;
        for (int y = edge; y < image.height() - edge; ++y)
            for (int x = edge; x < image.width() - edge; ++x)
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
        int top = -1, bottom = -1;
        for (int y = edge; y < image.height() - edge; ++y)
            for (int x = edge; x < image.width() - edge; ++x)
                if (qGray(image.pixel(x, y)) < (background + darkest) / 2) {
                    top = top < 0 ? y : top;
                    bottom = y;
                }
        return {top, bottom};
    }

    // The width inside the box's frame: no text wider than this can be shown whole.
    static int inside_frame(const QLineEdit* box)
    {
        QStyleOptionFrame panel;
        panel.initFrom(box);
        panel.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &panel, box);
        return box->style()->subElementRect(QStyle::SE_LineEditContents, &panel, box).width();
    }
};

TEST_P(CounterBoxTest, TheBoxHoldsTheWholeValueAndDrawsAnEllipsisWhereDigitsAreMissing)
{
    const CounterCase& c = GetParam();
    QApplication::setCursorFlashTime(0);  // a focused box's cursor is drawn in every grab, not half of them
    connect_window();
    device.send("counter;" + c.value.toStdString() + ";0" + std::string(1, '\0'));
    ASSERT_TRUE(wait_for([&] { return edit("ed_counter0")->text() == c.value; }));
    auto* box = control<CounterBox>("ed_counter0");
    ASSERT_TRUE(box);
    if (c.state == State::focused) {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        box->setFocus();
        ASSERT_TRUE(wait_for([&] { return box->hasFocus(); }));
    } else if (c.state == State::disconnected) {
        click(button("bt_disconnect"));
        ASSERT_FALSE(io_enabled());
    }

    EXPECT_EQ(box->text(), c.value);
    EXPECT_EQ(box->toolTip(), c.value);
    EXPECT_EQ(box->accessibleDescription(), c.value);
    EXPECT_EQ(box->font(), window->centralWidget()->font());
    EXPECT_EQ(box->font().pixelSize(), 11);
    EXPECT_EQ(box->geometry(), QRect(240, 16, 65, 21));
    EXPECT_FALSE(box->isReadOnly());

    const QImage drawn = box->grab().toImage();
    const QString shown = box->shown_text();
    const bool drawn_whole = drawn == plain_rendering(box, c.value, c.state == State::focused);
    if (!c.cut) {
        EXPECT_TRUE(drawn_whole) << "the whole value, drawn as a plain edit box draws it";
        EXPECT_EQ(shown, c.value);
    } else {
        EXPECT_FALSE(drawn_whole) << "drawn as if it were whole";
        // Which of the value's first digits, followed by the ellipsis, it drew.
        int digits = 0;
        for (int k = 1; k < c.value.size() && digits == 0; ++k)
            if (drawn == plain_rendering(box, c.value.left(k) + ellipsis))
                digits = k;
        ASSERT_GT(digits, 0) << "drawn as no first digits with an ellipsis";
        EXPECT_EQ(shown, c.value.left(digits) + ellipsis);
        EXPECT_GT(box->fontMetrics().horizontalAdvance(c.value.left(digits + 1) + ellipsis), inside_frame(box))
            << digits << " digits drawn, where one more would fit";
    }
    if (c.state != State::focused) {
        const auto rows = text_rows(drawn);
        EXPECT_GE(rows.first, 0) << "no text drawn";
        EXPECT_EQ(rows, text_rows(edit("ed_interval")->grab().toImage()))
            << "the text stands at the height of the other boxes' texts";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, CounterBoxTest,
    ::testing::Values(
        CounterCase{"largest_32_bit_value", QStringLiteral("4294967295"), State::unfocused, true},
        CounterCase{"twelve_digits", QStringLiteral("123456789012"), State::unfocused, true},
        CounterCase{"five_digits", QStringLiteral("12345"), State::unfocused, false},
        CounterCase{"eight_digits", QStringLiteral("12345678"), State::unfocused, false},
        CounterCase{"largest_32_bit_value_after_disconnect", QStringLiteral("4294967295"), State::disconnected, true},
        CounterCase{"largest_32_bit_value_with_focus", QStringLiteral("4294967295"), State::focused, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, AFocusedCounterBoxEditsTheWholeValue)
{
    connect_window();
    device.send(std::string("counter;4294967295;0\0", 21));
    auto* box = edit("ed_counter0");
    ASSERT_TRUE(wait_for([&] { return box->text() == QStringLiteral("4294967295"); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    box->setFocus();
    ASSERT_TRUE(wait_for([&] { return box->hasFocus(); }));
    QTest::keyClick(box, Qt::Key_End);
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, QStringLiteral("8"));
    EXPECT_EQ(box->text(), QStringLiteral("4294967298"));
    EXPECT_EQ(box->toolTip(), QStringLiteral("4294967298"));
}

}  // namespace
