/*
 * Checks that the flows library links and its presence probe returns 1.
 */
#include <gtest/gtest.h>

namespace corvilan::flows {
int flows_library_present();

TEST(FlowsLibrary, LinksWithoutPython) { EXPECT_EQ(flows_library_present(), 1); }
}  // namespace corvilan::flows
