#include "app/task/queue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using task::ImageQueue;
using task::NewTaskImage;

std::vector<std::string> Drain(ImageQueue& queue) {
    std::vector<std::string> paths;
    while (auto image = queue.Pop()) paths.push_back(image->Path);
    return paths;
}

TEST(ImageQueue, PopsInOrderOfArrival) {
    ImageQueue queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.Length(), 0u);
    for (const char* path : {"c", "a", "b"}) queue.Append(NewTaskImage(path, 1));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(ImageQueue, HoldsEachRecordOnceAndKeepsItsPlace) {
    ImageQueue queue;
    const auto a = NewTaskImage("a", 1), b = NewTaskImage("b", 1);
    queue.Append(a);
    queue.Append(b);
    queue.Append(a);
    EXPECT_EQ(queue.Length(), 2u);
    EXPECT_EQ(queue.IndexOf(a), 0);
    EXPECT_EQ(queue.IndexOf(b), 1);
    // Records are told apart by identity, not by path.
    const auto otherA = NewTaskImage("a", 1);
    EXPECT_EQ(queue.IndexOf(otherA), -1);
    queue.Append(otherA);
    EXPECT_EQ(queue.Length(), 3u);
}

TEST(ImageQueue, RemoveTakesOneEntryOutAndKeepsTheOrder) {
    ImageQueue queue;
    const auto a = NewTaskImage("a", 1), b = NewTaskImage("b", 1), c = NewTaskImage("c", 1);
    for (const auto& image : {a, b, c}) queue.Append(image);
    queue.Remove(NewTaskImage("b", 1));  // not waiting: nothing changes
    EXPECT_EQ(queue.Length(), 3u);
    queue.Remove(b);
    EXPECT_EQ(queue.IndexOf(b), -1);
    // Appended again after removal or pop, an image goes to the back.
    queue.Append(b);
    EXPECT_EQ(queue.Pop(), a);
    queue.Append(a);
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ImageQueue, WaitPopWakesOnAppendAndOnInterrupt) {
    ImageQueue queue;
    const auto image = NewTaskImage("late", 1);
    std::shared_ptr<task::TaskImage> popped;
    std::thread waiter([&] { popped = queue.WaitPop(); });
    queue.Append(image);
    waiter.join();
    EXPECT_EQ(popped, image);

    std::thread stopped([&] { popped = queue.WaitPop(); });
    queue.Interrupt();
    stopped.join();
    EXPECT_EQ(popped, nullptr);
}

// The image list reads states without the queue's lock: an image the worker
// takes must read as waiting until it reads as compressing, never as idle in
// between. Many rounds, so that a reader lands in the gap if there is one.
TEST(ImageQueue, AnImageTheWorkerTakesGoesFromWaitingStraightToCompressing) {
    ImageQueue queue;
    const auto image = NewTaskImage("taken", 1);
    for (int round = 0; round < 2000; ++round) {
        queue.Append(image);
        std::atomic<bool> taken{false};
        std::atomic<int> otherStates{0};
        std::thread reader([&] {
            for (bool last = false; !last;) {
                last = taken.load();
                const task::ImageState state = image->State();
                if (state != task::ImageState::Waiting && state != task::ImageState::Compressing) ++otherStates;
            }
        });
        const auto popped = queue.WaitPop();
        taken.store(true);
        reader.join();
        ASSERT_EQ(popped, image);
        ASSERT_EQ(otherStates.load(), 0) << "round " << round;
        EXPECT_EQ(image->State(), task::ImageState::Compressing);
        image->NoteCompressionEnds({task::Outcome::Compressed});
    }
}

}  // namespace
