// The copy buffers of part and entry bodies: a body starts small and moves to a pooled large
// buffer only once a read fills the small one; an empty pool leaves it small, never stuck.

#include "src/agent/body_copy_buffers.hpp"

#include <gtest/gtest.h>

namespace moravine::testing {
namespace {

TEST(BodyCopyBuffers, LargeBuffersOnlyForFullReadsAndOnlyAsManyAsThePoolHolds) {
    copyBufferPool pool(1 << 20, 2);
    bodyCopyBuffer trickle(pool);
    trickle.noteRead(1);
    EXPECT_EQ(trickle.space().size(), bodyCopyBuffer::smallSize) << "a trickling body keeps its small buffer";
    EXPECT_EQ(pool.taken(), 0u);

    bodyCopyBuffer fast(pool);
    fast.noteRead(fast.space().size());
    EXPECT_EQ(fast.space().size(), size_t{1} << 20);
    {
        bodyCopyBuffer second(pool);
        second.noteRead(second.space().size());
        EXPECT_EQ(pool.taken(), 2u);
        bodyCopyBuffer third(pool);
        third.noteRead(third.space().size());
        EXPECT_EQ(third.space().size(), bodyCopyBuffer::smallSize)
            << "the pool is empty: the body copies on, small";
    }
    EXPECT_EQ(pool.taken(), 1u) << "a finished body gives its buffer back";
    bodyCopyBuffer later(pool);
    later.noteRead(later.space().size());
    EXPECT_EQ(later.space().size(), size_t{1} << 20) << "and the next fast body gets it";
}

}  // namespace
}  // namespace moravine::testing
