#include "app/task/queue.hpp"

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

}  // namespace
