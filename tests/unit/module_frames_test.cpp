// Frames to and from the gateway module, and the receive splitter.
#include "scp/core/module_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Turns the fixed-size arrays the frame builders return into vectors, so each result can be
// compared with a brace-listed byte vector and printed readably on failure.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(ModuleFramesTest, GatewayCommandFrames) {
  // The three gateway command frames are the same eight bytes apart from byte 6, which changes
  // with the command constant passed in; byte 3 stays 8, the size of the frame.
  EXPECT_EQ(ToBytes(BuildCommandFrame(kCmdKeepAlive)),
            (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ToBytes(BuildCommandFrame(kCmdStationQuery)),
            (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x0B, 0x00}));
  EXPECT_EQ(ToBytes(BuildCommandFrame(kCmdRecordQuery)),
            (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x1A, 0x00}));

  CMsgNode connect;
  connect.length = 120;
  // Forty bytes are set from offset 80, but the expected frame holds only the first twenty, so the
  // builder must copy exactly twenty bytes from offset 80 and ignore the rest, even with a length
  // of 120.
  for (size_t i = 0; i < 40; ++i) connect.block[80 + i] = static_cast<uint8_t>(0xA0 + i);
  // Byte 3 grows from 8 to 0x1C, that is 28: the eight leading bytes plus the twenty copied ones.
  Bytes expected = {0x00, 0xFF, 0x00, 0x1C, 0x00, 0x00, 0x1B, 0x00};
  for (uint8_t i = 0; i < 20; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(ToBytes(BuildConnectionParamsFrame(connect)), expected);
}

TEST(ModuleFramesTest, ConnectionRequestAndFastAcknowledge) {
  const Bytes connection_request = {
      0x03, 0x00, 0x00, 0x4A, 0x45, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC1, 0x1C, 0x01, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC2, 0x1C, 0x01, 0x06,
      0x01, 0x02, 0x00, 0x25, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0xC0, 0x01, 0x0A};
  // Checks the literal itself, so a miscounted table fails here rather than as a puzzling mismatch
  // with ConnectionRequest().
  ASSERT_EQ(connection_request.size(), 74u);
  EXPECT_EQ(ToBytes(ConnectionRequest()), connection_request);
  EXPECT_EQ(ToBytes(kFastAckFrame), (Bytes{0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00}));
}

TEST(ModuleFramesTest, DataFrameCarriesTheUserData) {
  // block_length is the request's length, frame_size what BuildDataFrame must return, and the two
  // length bytes are the expected frame size, high byte first.
  struct Case {
    uint16_t block_length;
    size_t frame_size;  // 0: refused
    uint8_t length_hi;
    uint8_t length_lo;
  };
  // A frame is the 7-byte header plus the block bytes from 80 up to block_length: 90 gives 10 data
  // bytes and 17 = 0x11, 80 gives no data and 7, 600 gives 520 bytes and 527 = 0x020F; 79 is
  // shorter than the 80-byte head and 601 is past the largest block accepted, so both are refused.
  const Case cases[] = {
      {90, 17, 0x00, 0x11}, {80, 7, 0x00, 0x07}, {600, 527, 0x02, 0x0F}, {79, 0, 0, 0}, {601, 0, 0, 0}};
  for (const Case& c : cases) {
    CMsgNode request;
    request.length = c.block_length;
    // Each byte from 80 to the end of the block holds its own index, so copied data can be traced
    // and bytes past block_length never match what belongs in the frame.
    for (size_t i = 80; i < kBlockSize; ++i) request.block[i] = static_cast<uint8_t>(i);
    // One byte beyond kMaxDataFrameSize, prefilled with 0xEE, reveals any write past the returned
    // size, even for the 527-byte frame.
    uint8_t out[kMaxDataFrameSize + 1];
    std::fill(std::begin(out), std::end(out), 0xEE);
    ASSERT_EQ(BuildDataFrame(request, out, sizeof out), c.frame_size) << c.block_length;
    if (c.frame_size == 0) {
      // A refused request must leave the output untouched, not even with a partly written header.
      EXPECT_EQ(out[0], 0xEE);
      continue;
    }
    const Bytes header(out, out + 7);
    EXPECT_EQ(header, (Bytes{0x03, 0x00, c.length_hi, c.length_lo, 0x02, 0xF0, 0x80})) << c.block_length;
    EXPECT_EQ(Bytes(out + 7, out + c.frame_size), Bytes(request.block + 80, request.block + c.block_length));
    EXPECT_EQ(out[c.frame_size], 0xEE) << c.block_length;
  }

  // The 90-byte block of the module's own example, byte for byte.
  CMsgNode request;
  request.length = 90;
  const uint8_t user_data[10] = {0x32, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x00};
  std::copy(std::begin(user_data), std::end(user_data), request.block + 80);
  uint8_t out[kMaxDataFrameSize];
  ASSERT_EQ(BuildDataFrame(request, out, sizeof out), 17u);
  EXPECT_EQ(Bytes(out, out + 17), (Bytes{0x03, 0x00, 0x00, 0x11, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00,
                                         0x05, 0x00, 0x00, 0x08, 0x00, 0x00}));
  // This frame needs 17 bytes, so a 16-byte output is refused rather than truncated.
  EXPECT_EQ(BuildDataFrame(request, out, 16), 0u);  // no room
  const Bytes too_long(521, 0x32);
  // The overload taking raw user data has the same cap: 521 bytes is one more than the 520 that
  // fit in a 527-byte frame.
  EXPECT_EQ(BuildDataFrame(too_long.data(), too_long.size(), out, sizeof out), 0u);
}

// A TPKT data frame of n payload bytes, each payload byte = seed + index.
Bytes Frame(size_t n, uint8_t seed) {
  // The length word counts the header too: n payload bytes give n + 7, high byte first, so
  // Frame(300, ...) announces 307 and is 307 bytes long.
  Bytes f = {0x03, 0x00, static_cast<uint8_t>((n + 7) >> 8), static_cast<uint8_t>(n + 7), 0x02, 0xF0, 0x80};
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(seed + i));
  return f;
}

// Drains every whole frame; the final result (kNeedMore or kError) goes to *last.
std::vector<Bytes> Drain(CFrameSplitter& s, CFrameSplitter::Result* last) {
  std::vector<Bytes> payloads;
  const uint8_t* p = nullptr;
  size_t n = 0;
  CFrameSplitter::Result r;
  while ((r = s.Next(&p, &n)) == CFrameSplitter::Result::kFrame) payloads.emplace_back(p, p + n);
  *last = r;
  return payloads;
}

TEST(FrameSplitterTest, TwoFramesInOneReceiveComeOutInOrder) {
  const Bytes first = Frame(8, 0x10);
  Bytes receive = first;
  const Bytes second = Frame(8, 0x50);
  receive.insert(receive.end(), second.begin(), second.end());
  // Two frames of 7 header and 8 payload bytes each make 2 × 15 = 30.
  ASSERT_EQ(receive.size(), 30u);

  auto s = std::make_unique<CFrameSplitter>();
  ASSERT_TRUE(s->Append(receive.data(), receive.size()));
  // The receive held two frames, so it is not flagged as one whole frame.
  EXPECT_FALSE(s->LastReceiveWasOneFrame());
  CFrameSplitter::Result last;
  EXPECT_EQ(Drain(*s, &last), (std::vector<Bytes>{Bytes(first.begin() + 7, first.end()),
                                                  Bytes(second.begin() + 7, second.end())}));
  EXPECT_EQ(last, CFrameSplitter::Result::kNeedMore);
  // Both frames end exactly at the end of the receive, so nothing is held back.
  EXPECT_EQ(s->Pending(), 0u);
}

TEST(FrameSplitterTest, FrameSplitAcrossThreeReceivesIsReassembled) {
  const Bytes frame = Frame(300, 0x01);
  const Bytes next = Frame(4, 0xC0);
  // Cut inside the length field, inside the payload, and behind the start of the next frame.
  const Bytes parts[] = {Bytes(frame.begin(), frame.begin() + 3),
                         Bytes(frame.begin() + 3, frame.begin() + 200),
                         Bytes(frame.begin() + 200, frame.end())};
  // The parts are 3, 197 and 107 bytes of the 307-byte frame; the third receive also carries the
  // first 5 of the 11 bytes of the next frame.
  Bytes third = parts[2];
  third.insert(third.end(), next.begin(), next.begin() + 5);

  auto s = std::make_unique<CFrameSplitter>();
  CFrameSplitter::Result last;
  ASSERT_TRUE(s->Append(parts[0].data(), parts[0].size()));
  // After three bytes the length word is still incomplete, so the splitter must wait instead of
  // reading half a length.
  EXPECT_TRUE(Drain(*s, &last).empty());
  EXPECT_EQ(last, CFrameSplitter::Result::kNeedMore);
  ASSERT_TRUE(s->Append(parts[1].data(), parts[1].size()));
  EXPECT_TRUE(Drain(*s, &last).empty());
  ASSERT_TRUE(s->Append(third.data(), third.size()));
  EXPECT_FALSE(s->LastReceiveWasOneFrame());
  EXPECT_EQ(Drain(*s, &last), (std::vector<Bytes>{Bytes(frame.begin() + 7, frame.end())}));
  EXPECT_EQ(last, CFrameSplitter::Result::kNeedMore);
  // The five bytes of the next frame's seven-byte header stay held until the rest arrives.
  EXPECT_EQ(s->Pending(), 5u);
  ASSERT_TRUE(s->Append(next.data() + 5, next.size() - 5));
  EXPECT_EQ(Drain(*s, &last), (std::vector<Bytes>{Bytes(next.begin() + 7, next.end())}));
}

TEST(FrameSplitterTest, LengthFieldDecidesBetweenFrameAndProtocolError) {
  struct Case {
    uint16_t length_field;
    bool frame;  // false: protocol error
  };
  // Only 7 through 527 are accepted: below 7 the frame could not hold its own header, and 528 is
  // one past the largest data frame.
  const Case cases[] = {{0, false},   {6, false},    {7, true},      {527, true},
                        {528, false}, {1025, false}, {0xFFFF, false}};
  for (const Case& c : cases) {
    // Exactly the bytes the length field asks for (capped), on the heap so any read past them shows.
    const size_t size = std::max<size_t>(7, std::min<size_t>(c.length_field, 600));
    Bytes receive(size, 0x5A);
    receive[0] = 0x03;
    receive[1] = 0x00;
    receive[2] = static_cast<uint8_t>(c.length_field >> 8);
    receive[3] = static_cast<uint8_t>(c.length_field);
    auto s = std::make_unique<CFrameSplitter>();
    ASSERT_TRUE(s->Append(receive.data(), receive.size())) << c.length_field;
    CFrameSplitter::Result last;
    const auto payloads = Drain(*s, &last);
    if (c.frame) {
      ASSERT_EQ(payloads.size(), 1u) << c.length_field;
      EXPECT_EQ(payloads[0].size(), c.length_field - 7u);
      EXPECT_EQ(last, CFrameSplitter::Result::kNeedMore);
      EXPECT_TRUE(s->LastReceiveWasOneFrame()) << c.length_field;
    } else {
      EXPECT_TRUE(payloads.empty()) << c.length_field;
      EXPECT_EQ(last, CFrameSplitter::Result::kError) << c.length_field;
      EXPECT_TRUE(s->Failed());
      EXPECT_EQ(s->Next(nullptr, nullptr), CFrameSplitter::Result::kError);  // stays failed
      // A failed splitter refuses further bytes; Frame(1, 0) is exactly the 8 bytes passed.
      EXPECT_FALSE(s->Append(Frame(1, 0).data(), 8));
    }
  }
}

TEST(FrameSplitterTest, ErrorBehindAGoodFrameKeepsTheGoodFrame) {
  Bytes receive = Frame(3, 0x70);
  // Behind the 10-byte good frame comes a header whose length word says 2, less than a header
  // needs.
  receive.insert(receive.end(), {0x03, 0x00, 0x00, 0x02});
  auto s = std::make_unique<CFrameSplitter>();
  ASSERT_TRUE(s->Append(receive.data(), receive.size()));
  CFrameSplitter::Result last;
  EXPECT_EQ(Drain(*s, &last), (std::vector<Bytes>{{0x70, 0x71, 0x72}}));
  // The good frame is handed out before the error, so bytes already framed are not lost to a later
  // bad header.
  EXPECT_EQ(last, CFrameSplitter::Result::kError);
  // Reset clears the failure and the held bytes, after which a fresh frame splits normally.
  s->Reset();
  const Bytes good = Frame(2, 0x01);
  ASSERT_TRUE(s->Append(good.data(), good.size()));
  EXPECT_EQ(Drain(*s, &last), (std::vector<Bytes>{{0x01, 0x02}}));
}

TEST(FrameSplitterTest, ReceivesBeyondTheBufferAreRefused) {
  auto s = std::make_unique<CFrameSplitter>();
  const Bytes frame = Frame(520, 0);
  ASSERT_TRUE(s->Append(frame.data(), 100));  // partial frame held
  EXPECT_EQ(s->Room(), kReceiveBufferSize - 100);
  // One byte more than Room() reports: the whole receive is refused rather than cut, and the
  // splitter fails.
  const Bytes big(kReceiveBufferSize - 99, 0);
  EXPECT_FALSE(s->Append(big.data(), big.size()));
  EXPECT_TRUE(s->Failed());
}

TEST(FrameSplitterTest, JobFrameRule) {
  const Bytes job = {0x03, 0x00, 0x00, 0x0B, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00};
  // The length word says 11, so only a buffer of exactly 11 bytes counts as one whole frame.
  EXPECT_TRUE(IsOneWholeFrame(job.data(), job.size()));
  EXPECT_FALSE(IsOneWholeFrame(job.data(), job.size() - 1));
  // The job test reads the payload behind the 7-byte header: four bytes beginning 0x32 0x01 pass,
  // a single byte is too short, and 0x03 as the second byte does not pass.
  EXPECT_TRUE(IsJobPayload(job.data() + 7, 4));
  EXPECT_FALSE(IsJobPayload(job.data() + 7, 1));
  const uint8_t reply[] = {0x32, 0x03};
  EXPECT_FALSE(IsJobPayload(reply, 2));

  // A receive that completes a held partial frame is not one whole frame by itself.
  auto s = std::make_unique<CFrameSplitter>();
  ASSERT_TRUE(s->Append(job.data(), job.size()));
  EXPECT_TRUE(s->LastReceiveWasOneFrame());
  CFrameSplitter::Result last;
  Drain(*s, &last);
  ASSERT_TRUE(s->Append(job.data(), 5));
  ASSERT_TRUE(s->Append(job.data() + 5, job.size() - 5));
  // The two receives together form one whole frame, but the flag looks only at the last receive,
  // which finished a held frame.
  EXPECT_FALSE(s->LastReceiveWasOneFrame());
  EXPECT_EQ(Drain(*s, &last).size(), 1u);
}

}  // namespace
