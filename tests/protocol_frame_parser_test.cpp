/*
 * Checks how a device frame becomes a ParseResult, driven by tables of frames with their expected
 * results. Each row's frame is written as UTF-16 text, turned back into raw bytes, parsed through
 * both forms of parse_frame and compared with the expectation. The tables follow the frame's first
 * letter: 'o' and 'i' for states, 'c' for counters, and anything else ignored. The printing
 * helpers matter only when a comparison fails.
 */
#include "protocol/frame_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tavrix {

// Readable failures: print a parse result with its fields.
void PrintTo(const ParseResult& r, std::ostream* os)
{
    // Keeps the output ASCII: a character above 0x7F prints as '#'. The quotes make an empty text
    // or a leading blank visible.
    auto text = [](const std::u16string& s) {
        std::string out;
        for (char16_t c : s)
            out += c < 0x80 ? static_cast<char>(c) : '#';
        return "\"" + out + "\"";
    };
    // One overload for each kind of result, so a kind added to ParseResult without one stops
    // std::visit from compiling. A local struct can't capture, hence the stream and the text
    // helper as members.
    struct Printer {
        std::ostream* os;
        decltype(text)& t;
        void operator()(const OutputStates& v) const { *os << "Outputs{" << v.output0 << "," << v.output1 << "}"; }
        void operator()(const InputStates& v) const { *os << "Inputs{" << v.input0 << "," << v.input1 << "}"; }
        void operator()(const CounterValue& v) const { *os << "Counter" << v.index << "{" << t(v.text) << "}"; }
        void operator()(const BothCounterValues& v) const
        {
            *os << "Counters{" << t(v.counter0) << "," << t(v.counter1) << "}";
        }
        void operator()(const Ignored&) const { *os << "Ignored"; }
        void operator()(const ConversionFailure& v) const { *os << "ConversionFailure{" << v.outputs << "," << t(v.frame) << "}"; }
    };
    std::visit(Printer{os, text}, r);
}

namespace {

// The name becomes part of the GoogleTest test name, so it has to be unique within its table and
// made of letters, digits and underscores.
struct FrameCase {
    const char* name;
    std::u16string frame;
    ParseResult expected;
};

// Has to stay in the namespace of FrameCase, where GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameParserTest : public ::testing::TestWithParam<FrameCase> {};

// The frame as the bytes it came in: U+FFFD stands for any byte above 0x7F.
std::string bytes_of(std::u16string_view frame)
{
    // One byte per character, which holds because the tables use just ASCII and U+FFFD; another
    // character would be cut to its low 8 bits.
    std::string bytes;
    for (char16_t c : frame)
        bytes += c == u'\uFFFD' ? '\xA5' : static_cast<char>(c);
    return bytes;
}

TEST_P(FrameParserTest, Parses)
{
    EXPECT_EQ(parse_frame(bytes_of(GetParam().frame)), GetParam().expected);
    // Into a result that held another kind, or the same kind with longer texts.
    for (ParseResult earlier : {ParseResult{BothCounterValues{std::u16string(40, u'x'), std::u16string(40, u'y')}},
                                ParseResult{CounterValue{1, std::u16string(40, u'z')}}, ParseResult{Ignored{}}}) {
        // The 40-character texts are longer than those in the tables, so a tail left over from the
        // earlier result would show in the comparison.
        parse_frame(bytes_of(GetParam().frame), earlier);
        EXPECT_EQ(earlier, GetParam().expected);
    }
}

// An unreadable state frame, kept whole for whoever asked.
ConversionFailure failure(std::u16string frame)
{
    // The flag tells an output frame from an input frame by the same first letter that the parser
    // goes by.
    return {frame[0] == u'o', frame};
}
const Ignored ignored;

// The value is a hexadecimal mask: bit 0 is the first state, bit 1 the second. So "a" is binary
// 1010 and gives {false, true}, and 10001 ends in binary 01 and gives {true, false}. Leading zeros
// don't count towards the limit of eight digits. A value with any other character in it, or none
// at all, is a failure that carries the whole frame.
INSTANTIATE_TEST_SUITE_P(
    StateFrames, FrameParserTest,
    ::testing::Values(
        FrameCase{"mask_3", u"output;3", OutputStates{true, true}},
        FrameCase{"mask_0", u"output;0", OutputStates{false, false}},
        FrameCase{"mask_4_only_low_bits_count", u"output;4", OutputStates{false, false}},
        FrameCase{"mask_10001_keeps_low_16_bits", u"output;10001", OutputStates{true, false}},
        FrameCase{"mask_FFFFFFFF", u"output;FFFFFFFF", OutputStates{true, true}},
        FrameCase{"leading_zeros_beyond_8_digits", u"output;0000000003", OutputStates{true, true}},
        FrameCase{"lowercase_hex", u"output;a", OutputStates{false, true}},
        FrameCase{"uppercase_hex", u"output;A", OutputStates{false, true}},
        FrameCase{"input_frame", u"input;1", InputStates{true, false}},
        FrameCase{"only_first_letter_decides", u"ozzz;2", OutputStates{false, true}},
        FrameCase{"first_letter_then_semicolon", u"i;3", InputStates{true, true}},
        FrameCase{"nine_significant_digits", u"output;100000000", failure(u"output;100000000")},
        FrameCase{"empty_value", u"output;", failure(u"output;")},
        FrameCase{"value_then_crlf", u"output;3\r\n", failure(u"output;3\r\n")},
        FrameCase{"blank_before_value", u"output; 3", failure(u"output; 3")},
        FrameCase{"no_semicolon", u"output3", failure(u"output3")},
        FrameCase{"second_semicolon", u"output;3;", failure(u"output;3;")},
        FrameCase{"sign", u"output;+3", failure(u"output;+3")},
        FrameCase{"prefix_0x", u"output;0x3", failure(u"output;0x3")},
        FrameCase{"replacement_char_in_value", u"output;3\uFFFD", failure(u"output;3\uFFFD")},
        FrameCase{"input_bad_value", u"input;g", failure(u"input;g")},
        FrameCase{"single_letter_o", u"o", failure(u"o")}),
    [](const auto& info) { return std::string(info.param.name); });

// The eighth character decides: '0' or '1' names one counter, whose text starts at the tenth, and
// ';' means both. The rows for both fit one rule: the eighth character becomes a blank, then the
// frame splits at its first remaining semicolon, with counter0 running from the ninth character up
// to it. So "counter;1234" has nowhere to split, and counter1 gets "counter 1234".
INSTANTIATE_TEST_SUITE_P(
    CounterFrames, FrameParserTest,
    ::testing::Values(
        FrameCase{"counter0", u"counter0;1234", CounterValue{0, u"1234"}},
        FrameCase{"counter1", u"counter1;77", CounterValue{1, u"77"}},
        FrameCase{"nine_chars_empty_value", u"counter0;", CounterValue{0, u""}},
        FrameCase{"ninth_char_not_examined", u"counter1X", CounterValue{1, u""}},
        FrameCase{"ninth_char_skipped_whatever_it_is", u"counter0x56", CounterValue{0, u"56"}},
        FrameCase{"chars_2_to_7_not_examined", u"c......1;9", CounterValue{1, u"9"}},
        FrameCase{"eight_chars", u"counter0", CounterValue{0, u""}},
        FrameCase{"value_text_kept_as_is", u"counter0; 1a\uFFFD;\r\n", CounterValue{0, u" 1a\uFFFD;\r\n"}},
        FrameCase{"all_counters", u"counter;12;34", BothCounterValues{u"12", u"34"}},
        FrameCase{"all_counters_third_semicolon_stays_in_counter1", u"counter;1;2;3",
                  BothCounterValues{u"1", u"2;3"}},
        FrameCase{"all_counters_ninth_char_semicolon", u"counter;;34", BothCounterValues{u"", u"34"}},
        FrameCase{"all_counters_without_second_semicolon", u"counter;1234",
                  BothCounterValues{u"", u"counter 1234"}},
        FrameCase{"all_counters_eight_chars", u"counter;", BothCounterValues{u"", u"counter "}},
        FrameCase{"all_counters_semicolon_before_8th", u"cou;ter;12;34",
                  BothCounterValues{u"", u"ter 12;34"}},
        FrameCase{"all_counters_replacement_chars_kept", u"counter;\uFFFD;\uFFFD1",
                  BothCounterValues{u"\uFFFD", u"\uFFFD1"}},
        FrameCase{"shorter_than_8", u"counter", ignored},
        FrameCase{"eighth_char_other", u"counterX;1", ignored},
        FrameCase{"eighth_char_2", u"counter2;1", ignored}),
    [](const auto& info) { return std::string(info.param.name); });

// The first letter is case-sensitive, and an empty frame is ignored, not reported as a failure.
INSTANTIATE_TEST_SUITE_P(
    IgnoredFrames, FrameParserTest,
    ::testing::Values(FrameCase{"empty", u"", ignored},
                      FrameCase{"uppercase_O", u"Output;3", ignored},
                      FrameCase{"uppercase_I", u"Input;3", ignored},
                      FrameCase{"uppercase_C", u"Counter0;5", ignored},
                      FrameCase{"other_letter", u"hello", ignored},
                      FrameCase{"replacement_first", u"\uFFFDoutput;3", ignored}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrix
