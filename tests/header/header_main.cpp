#include "Korrin_Simulator.h"

#include <gtest/gtest.h>

extern "C" size_t krn_header_c99_record_sizes(void);
extern "C" size_t krn_header_c11_record_sizes(void);
extern "C" size_t krn_header_cxx_record_sizes(void);

// C and C++ see the same record sizes (the layout pins hold in both).
TEST(PublicHeader, CAndCxxAgreeOnTheRecords) {
    const size_t expected = 24 + 728 + 176 + 12 + 76 + 8 + 32;
    EXPECT_EQ(krn_header_c99_record_sizes(), expected);
    EXPECT_EQ(krn_header_c11_record_sizes(), expected);
    EXPECT_EQ(krn_header_cxx_record_sizes(), expected);
}

// Every query answers its zero value while no session is active.
TEST(PublicHeader, QueriesLinkAndAnswerZeroWithoutASession) {
    EXPECT_EQ(KRN_IsDeviceConnected_S(1), 0);
    EXPECT_EQ(KRN_GetDegreeOfFreedom_S(2), 0);
    EXPECT_EQ(KRN_GetDeviceBatteryPercentage_S(3), 0.0f);
    EXPECT_EQ(KRN_GetInputButtonState_S(2, 0), 0);
    EXPECT_EQ(KRN_GetInputTouchState_S(2, 16), 0);
    AxisValue axis = KRN_GetInputAnalogAxis_S(2, 16);
    EXPECT_EQ(axis.x, 0.0f);
    EXPECT_EQ(axis.y, 0.0f);
    char name[64] = "untouched";
    EXPECT_EQ(KRN_GetParameters_S(2, KRN_KEY_RENDER_MODEL_NAME, name, sizeof name), 0u);
    EXPECT_STREQ(name, "untouched");
    EventRecord record{};
    EXPECT_EQ(KRN_PollEventQueue_S(&record), 0);
}
