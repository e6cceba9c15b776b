#include "uQXDataList.h"
#include "uQXList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"

namespace {

void* ItemTag(uintptr_t N) {
    return reinterpret_cast<void*>(N);
}

// --- TQXList ---

TEST(QXList, GrowsByFourThenSixteenThenAQuarter) {
    TQXList L;
    std::vector<int32_t> Capacities;
    for (int32_t I = 0; I < 100; ++I) {
        L.Add(ItemTag(I + 1));
        if (Capacities.empty() || Capacities.back() != L.Capacity()) Capacities.push_back(L.Capacity());
    }
    EXPECT_EQ(Capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
    EXPECT_EQ(L.Count(), 100);
    EXPECT_EQ(L.Get(99), ItemTag(100));
}

TEST(QXList, InsertDeleteAndRemoveKeepOrder) {
    TQXList L;
    L.Add(ItemTag(2));
    L.Insert(0, ItemTag(1));
    L.Insert(2, ItemTag(4));
    L.Insert(2, ItemTag(3));
    ASSERT_EQ(L.Count(), 4);
    for (int32_t I = 0; I < 4; ++I)
        EXPECT_EQ(L[I], ItemTag(I + 1));
    L.Delete(1);
    EXPECT_EQ(L.Remove(ItemTag(4)), 2);
    EXPECT_EQ(L.Remove(ItemTag(4)), -1);
    ASSERT_EQ(L.Count(), 2);
    EXPECT_EQ(L[0], ItemTag(1));
    EXPECT_EQ(L[1], ItemTag(3));
    EXPECT_EQ(L.IndexOf(ItemTag(3)), 1);
    L.Put(0, ItemTag(7));
    EXPECT_EQ(L.IndexOf(ItemTag(7)), 0);
}

TEST(QXList, GrowingTheCountShowsNullsNotOldEntries) {
    TQXList L;
    L.Add(ItemTag(1));
    L.Add(ItemTag(2));
    L.Add(ItemTag(3));
    L.Delete(2);
    L.SetCount(0);
    L.SetCount(3);
    for (int32_t I = 0; I < 3; ++I)
        EXPECT_EQ(L[I], nullptr) << I;
}

TEST(QXList, ErrorsCarryTheOffendingValue) {
    struct Case {
        const char* Expected;
        std::function<void(TQXList&)> Call;
    };
    const Case Cases[] = {
        {"List index out of bounds (-1)", [](TQXList& L) { L.Get(-1); }},
        {"List index out of bounds (3)", [](TQXList& L) { L.Get(3); }},
        {"List index out of bounds (4)", [](TQXList& L) { L.Insert(4, nullptr); }},
        {"List index out of bounds (3)", [](TQXList& L) { L.Delete(3); }},
        {"List index out of bounds (3)", [](TQXList& L) { L.Put(3, nullptr); }},
        {"List capacity out of bounds (2)", [](TQXList& L) { L.SetCapacity(2); }},
        {"List capacity out of bounds (134217728)", [](TQXList& L) { L.SetCapacity(134217728); }},
        {"List count out of bounds (-1)", [](TQXList& L) { L.SetCount(-1); }},
        {"List count out of bounds (134217728)", [](TQXList& L) { L.SetCount(134217728); }},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Expected);
        TQXList L;
        L.Add(ItemTag(1));
        L.Add(ItemTag(2));
        L.Add(ItemTag(3));
        try {
            C.Call(L);
            ADD_FAILURE() << "no error";
        } catch (const Platform::EListError& E) {
            EXPECT_EQ(std::string(E.what()), C.Expected);
        }
        EXPECT_EQ(L.Count(), 3);
        EXPECT_EQ(L[2], ItemTag(3));
    }
}

// --- TQXDataList ---

struct TRecord {
    int32_t Id;
    char Name[12];
};

// A list whose records come from, and go back to, a tracked allocator.
class DataListTest : public testing::Test {
protected:
    DataListTest() {
        List.OnNewData = [this]() -> void* {
            auto* Mem = new uint8_t[sizeof(TRecord)];
            std::memset(Mem, 0xAB, sizeof(TRecord)); // NewData must zero it
            Live.insert(Mem);
            return Mem;
        };
        List.OnDelData = [this](void* Data) {
            Freed.push_back(Data);
            ASSERT_EQ(Live.erase(Data), 1u) << "freed twice or never allocated";
            delete[] static_cast<uint8_t*>(Data);
        };
    }

    TRecord* NewRecord(int32_t Id) {
        auto* R = static_cast<TRecord*>(List.NewData());
        R->Id = Id;
        return R;
    }

    std::set<void*> Live;
    std::vector<void*> Freed;
    TQXDataList List{sizeof(TRecord)};
};

TEST_F(DataListTest, NewDataIsZeroFilled) {
    TRecord* R = static_cast<TRecord*>(List.NewData());
    const TRecord Zero{};
    EXPECT_EQ(std::memcmp(R, &Zero, sizeof Zero), 0);
    ASSERT_TRUE(List.Add(R));
}

TEST_F(DataListTest, NewDataWithoutEventOrMemoryRaises) {
    List.OnNewData = [] { return nullptr; };
    try {
        List.NewData();
        ADD_FAILURE() << "no error";
    } catch (const Platform::Exception& E) {
        EXPECT_STREQ(E.what(), "NewData failed");
    }
    List.OnNewData = nullptr;
    try {
        List.NewData();
        ADD_FAILURE() << "no error";
    } catch (const Platform::EAssertionFailed& E) {
        EXPECT_STREQ(E.what(), "not Assigned(FOnNewData)");
    }
}

TEST_F(DataListTest, AddRefusesNullAndTheSameRecordTwice) {
    TRecord* A = NewRecord(1);
    TRecord* B = NewRecord(2);
    TRecord* C = NewRecord(3);
    EXPECT_FALSE(List.Add(nullptr));
    EXPECT_TRUE(List.Add(A, -1, true));
    EXPECT_FALSE(List.Add(A, -1, true));
    EXPECT_TRUE(List.Add(B, -1, true));
    EXPECT_TRUE(List.Add(C, 0, true)); // to the front
    ASSERT_EQ(List.Count(), 3);
    EXPECT_EQ(List.Items(0), C);
    EXPECT_EQ(List.Items(1), A);
    EXPECT_EQ(List.IndexOf(B), 2);
    EXPECT_EQ(List.IndexOf(nullptr), -1);
    EXPECT_THROW(List.Items(3), Platform::EListError);
    TRecord* D = NewRecord(4);
    EXPECT_THROW(List.Add(D, 9, true), Platform::EListError);
    EXPECT_EQ(List.IndexOf(D), -1);
    EXPECT_TRUE(List.Add(D, 3, true)); // Count is a valid index: appends

    // Without RefuseSame the same pointer goes in again.
    EXPECT_TRUE(List.Add(A, -1, false));
    EXPECT_EQ(List.Count(), 5);
    void* Dup = A;
    List.Delete(Dup, false); // drops the first copy; the list frees the other
    EXPECT_EQ(List.Count(), 4);
    EXPECT_EQ(List.IndexOf(A), 3);
}

TEST_F(DataListTest, DeleteFreesOnlyWhenAsked) {
    void* A = NewRecord(1);
    void* B = NewRecord(2);
    List.Add(A);
    List.Add(B);

    void* Kept = A;
    EXPECT_TRUE(List.Delete(Kept, false));
    EXPECT_EQ(Kept, A);
    EXPECT_TRUE(Freed.empty());
    EXPECT_FALSE(List.Delete(Kept, true)); // no longer in the list: not freed
    EXPECT_EQ(Kept, A);
    EXPECT_TRUE(Freed.empty());

    void* Gone = B;
    EXPECT_TRUE(List.Delete(Gone, true));
    EXPECT_EQ(Gone, nullptr);
    EXPECT_EQ(Freed, std::vector<void*>{B});
    EXPECT_EQ(List.Count(), 0);
    List.OnDelData(A);
}

TEST_F(DataListTest, DeleteWithoutEventRaisesAndKeepsTheRecord) {
    void* A = NewRecord(1);
    List.Add(A);
    auto DelData = List.OnDelData;
    List.OnDelData = nullptr;
    void* P = A;
    try {
        List.Delete(P, true);
        ADD_FAILURE() << "no error";
    } catch (const Platform::EAssertionFailed& E) {
        EXPECT_STREQ(E.what(), "not Assigned(FOnDelData)");
    }
    EXPECT_EQ(P, A);
    EXPECT_EQ(List.IndexOf(A), 0);
    List.OnDelData = DelData;
}

TEST_F(DataListTest, FindCollectsMatchesInListOrderUpToMaxCount) {
    const int32_t Ids[] = {7, 3, 7, 9, 7};
    std::vector<void*> Records;
    for (int32_t Id : Ids) {
        Records.push_back(NewRecord(Id));
        List.Add(Records.back());
    }
    const auto ById = [](const void* Data, const void* Key) {
        return static_cast<const TRecord*>(Data)->Id - *static_cast<const int32_t*>(Key);
    };
    const int32_t Seven = 7, Missing = 4;
    void* Results[8] = {};

    EXPECT_EQ(List.Find(&Seven, ById, Results, 1), 1);
    EXPECT_EQ(Results[0], Records[0]);
    EXPECT_EQ(Results[1], nullptr);

    EXPECT_EQ(List.Find(&Seven, ById, Results, 8), 3);
    EXPECT_EQ(Results[0], Records[0]);
    EXPECT_EQ(Results[1], Records[2]);
    EXPECT_EQ(Results[2], Records[4]);
    EXPECT_EQ(List.Find(&Missing, ById, Results, 8), 0);

    EXPECT_EQ(List.Find(nullptr, ById, Results, 8), -1);
    EXPECT_EQ(List.Find(&Seven, nullptr, Results, 8), -1);
    EXPECT_EQ(List.Find(&Seven, ById, nullptr, 8), -1);
    EXPECT_EQ(List.Find(&Seven, ById, Results, 0), -1);
}

TEST_F(DataListTest, ClearHandsEveryRecordBackInOrder) {
    std::vector<void*> Records;
    for (int32_t Id = 1; Id <= 5; ++Id) {
        Records.push_back(NewRecord(Id));
        List.Add(Records.back());
    }
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(Freed, Records);
    EXPECT_TRUE(Live.empty());
}

TEST_F(DataListTest, ClearWithoutEventRaisesOnlyWhenThereIsSomethingToFree) {
    auto DelData = List.OnDelData;
    List.OnDelData = nullptr;
    EXPECT_NO_THROW(List.Clear());

    List.Add(NewRecord(1));
    EXPECT_THROW(List.Clear(), Platform::EAssertionFailed);
    EXPECT_EQ(List.Count(), 1);
    List.OnDelData = DelData;
}

// A handler that fails part-way must not be handed the same record again by
// the next Clear.
TEST_F(DataListTest, ClearThatFailsPartWayKeepsOnlyTheRest) {
    std::vector<void*> Records;
    for (int32_t Id = 1; Id <= 4; ++Id) {
        Records.push_back(NewRecord(Id));
        List.Add(Records.back());
    }
    auto DelData = List.OnDelData;
    List.OnDelData = [&](void* Data) {
        DelData(Data);
        if (Data == Records[1]) throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(List.Clear(), std::runtime_error);
    ASSERT_EQ(List.Count(), 2);
    EXPECT_EQ(List.Items(0), Records[2]);
    EXPECT_EQ(List.Items(1), Records[3]);
    List.OnDelData = DelData;
}

TEST_F(DataListTest, DestroyFreesWhatIsLeft) {
    std::set<void*> Freed2;
    {
        TQXDataList Inner(sizeof(TRecord));
        Inner.OnNewData = List.OnNewData;
        Inner.OnDelData = [&](void* Data) {
            Freed2.insert(Data);
            List.OnDelData(Data);
        };
        Inner.Add(Inner.NewData());
        Inner.Add(Inner.NewData());
    }
    EXPECT_EQ(Freed2.size(), 2u);
    EXPECT_TRUE(Live.empty());
}

TEST_F(DataListTest, LockIsReentrantAroundOperations) {
    List.Lock(true);
    List.Lock(true);
    EXPECT_TRUE(List.Add(NewRecord(1)));
    EXPECT_EQ(List.Count(), 1);
    List.Lock(false);
    List.Lock(false);
}

} // namespace
