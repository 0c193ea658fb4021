#include "text/name_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

TEST(NameSequence, KeepsNamesOfAnyLengthInOrder)
{
    const std::vector<std::string> names = {"", "a", std::string(127, 'x'), std::string(128, 'y'),
                                            std::string(70000, 'z'), std::string("nul\0inside", 10), "last"};
    name_sequence sequence;
    std::vector<size_t> at;
    for (const auto& name : names)
        at.push_back(sequence.push_back(name));
    EXPECT_EQ(sequence.size(), names.size());
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.end()), names);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(sequence.name_at(at[i]), names[i]) << i;
    EXPECT_TRUE(name_sequence().empty());
    EXPECT_EQ(name_sequence().begin(), name_sequence().end());
}

TEST(NameSet, HoldsEachNameOnceThroughEveryGrowth)
{
    name_set set;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 5000; ++i)
            EXPECT_EQ(set.insert("name-" + std::to_string(i)), round == 0) << i;
    EXPECT_EQ(set.size(), 5000u);
    for (int i = 0; i < 5000; ++i)
        EXPECT_EQ(set.count("name-" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(set.count("name-5000"), 0u);
    EXPECT_EQ(set.count(""), 0u);
    EXPECT_EQ(name_set().count("anything"), 0u);
    // In the order first added.
    EXPECT_EQ(*set.begin(), "name-0");
    const name_set small{"b", "a", "b", ""};
    EXPECT_EQ(std::vector<std::string>(small.begin(), small.end()), (std::vector<std::string>{"b", "a", ""}));
    name_set copied = small;
    copied.insert("c");
    EXPECT_EQ(small.count("c"), 0u);
    EXPECT_EQ(copied.count("a") + copied.count("c"), 2u);
}

TEST(NameIndex, KeepsTheNumberFirstPutUnderANameUntilReplaced)
{
    const std::vector<std::string> names = {"lib.so", "readme", "lib.so", "tool", "readme", "lib.so"};
    name_index index([&](uint64_t number) { return std::string_view(names[number]); });
    const std::vector<std::pair<uint64_t, bool>> expected = {{0, true}, {1, true}, {0, false},
                                                             {3, true}, {1, false}, {0, false}};
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(index.emplace(names[i], i), expected[i]) << i;
    index.replace("lib.so", 5);
    EXPECT_EQ(index.emplace("lib.so", 9), (std::pair<uint64_t, bool>{5, false}));
    // Past many growths.
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back(std::to_string(i % 1000));
    name_index counted([&](uint64_t number) { return std::string_view(many[number]); });
    for (size_t i = 0; i < many.size(); ++i)
        EXPECT_EQ(counted.emplace(many[i], i).first, i % 1000) << i;
}
