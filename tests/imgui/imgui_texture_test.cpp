// The texture manager's worker and the pictures' copies across threads: copies made and dropped
// on many threads free each uploaded picture exactly once, a picture dropped before its turn is
// never decoded, and stopping the worker while it decodes joins it and leaves the rest undone
// (a picture queued afterwards starts it again). Meant for the thread sanitizer too.
#include <gtest/gtest.h>
#include <png.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "imgui/imgui_texture.h"

namespace {

std::vector<u8> GradientPng(u32 size) {
    std::vector<u8> pixels(std::size_t{size} * size * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<u8>(i * 7 + i / 4093);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = image.height = size;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t bytes = 0;
    png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr);
    std::vector<u8> png(bytes);
    png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr);
    png.resize(bytes);
    return png;
}

std::atomic<int> g_uploaded{0};
std::atomic<int> g_released{0};

ImTextureID Upload(const ImGui::DecodedImage&) {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++g_uploaded));
}
void Release(ImTextureID) {
    ++g_released;
}

bool WaitDone(const ImGui::RefCountedTexture& picture, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!picture.Done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return picture.Done();
}

class OverlayPictures : public ::testing::Test {
protected:
    void SetUp() override {
        g_uploaded = g_released = 0;
        ImGui::SetTextureUploader(Upload, Release);
    }
    void TearDown() override {
        ImGui::StopTextureWorker();
        ImGui::SetTextureUploader(nullptr);
    }
};

TEST_F(OverlayPictures, CopiesDroppedOnOtherThreadsReleaseEachPictureOnce) {
    const std::vector<u8> png = GradientPng(16);
    constexpr int Threads = 8;
    constexpr int Pictures = 40;
    std::vector<ImGui::RefCountedTexture> made;
    for (int i = 0; i < Pictures; ++i) {
        made.push_back(ImGui::RefCountedTexture::DecodePngMemory(png));
    }
    // Each thread takes a copy of every picture and drops them in an order of its own, some
    // before the worker came to them, some while it decodes, some after.
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&made, t] {
            std::vector<ImGui::RefCountedTexture> copies = made;
            for (int k = 0; k < Pictures; ++k) {
                auto& copy = copies[(k * (t + 3)) % Pictures];
                (void)copy.GetTexture();
                (void)copy.Width();
                copy = {};
            }
        });
    }
    for (auto& picture : made) {
        EXPECT_TRUE(WaitDone(picture, std::chrono::seconds{20}));
        EXPECT_NE(picture.GetTexture(), nullptr);
        EXPECT_EQ(picture.Width(), 16u);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_uploaded, Pictures);
    EXPECT_EQ(g_released, 0) << "the first copies still hold them";
    made.clear();
    EXPECT_EQ(g_released, Pictures);
}

TEST_F(OverlayPictures, ADroppedPictureIsSkippedAndStoppingMidDecodeJoinsTheWorker) {
    const std::vector<u8> big = GradientPng(1024);
    // The worker is busy with the first; the second is dropped before its turn.
    auto first = ImGui::RefCountedTexture::DecodePngMemory(big);
    {
        auto dropped = ImGui::RefCountedTexture::DecodePngMemory(big);
    }
    auto third = ImGui::RefCountedTexture::DecodePngMemory(big);
    ASSERT_TRUE(WaitDone(third, std::chrono::seconds{30}));
    EXPECT_TRUE(first.Done());
    EXPECT_EQ(g_uploaded, 2) << "the dropped picture was decoded";
    EXPECT_EQ(g_released, 0);

    // Stopped with many queued: the one being decoded may finish, the rest stay undone, and
    // no thread touches them once the call returned.
    std::vector<ImGui::RefCountedTexture> queued;
    for (int i = 0; i < 30; ++i) {
        queued.push_back(ImGui::RefCountedTexture::DecodePngMemory(big));
    }
    while (g_uploaded < 3) {
        std::this_thread::yield(); // the worker is in its first one
    }
    ImGui::StopTextureWorker();
    int done = 0;
    for (const auto& picture : queued) {
        done += picture.Done();
    }
    EXPECT_GE(done, 1);
    EXPECT_LT(done, 30);
    const int uploaded = g_uploaded;
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(g_uploaded, uploaded) << "the worker went on after it was stopped";
    queued.clear();
    EXPECT_EQ(g_released, uploaded - 2);

    // A picture queued after the stop starts the worker again.
    auto again = ImGui::RefCountedTexture::DecodePngMemory(GradientPng(8));
    EXPECT_TRUE(WaitDone(again, std::chrono::seconds{20}));
    EXPECT_NE(again.GetTexture(), nullptr);
}

} // namespace
