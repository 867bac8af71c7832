/*
 * Drives the IRC chat state machine without a socket. Each test feeds it typed lines through
 * input, server lines through serverLine, and connection events through connected and closed. It
 * then checks the protocol text gathered in an Effects value and the lines, members and flags left
 * in the windows. The helpers build a chat connected as "me" and drop the Effects of connecting,
 * so a later Effects holds only what one call produced. Window 0 is the status window, and a
 * channel opened by our own JOIN becomes current, which the helpers use to find its index. The
 * last test covers the buffer that splits raw received bytes into lines.
 */
#include "chat/irc_chat.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fx = IrcChat::Effects;

// A chat that is connected as "me", with what connecting sent already taken.
IrcChat connectedChat(IrcOptions options = {}) {
  IrcChat chat(options);
  chat.setNick("me");
  Fx fx;
  // The USER and NICK text that connecting produces lands in this local Effects and is discarded,
  // so callers see only later sends.
  chat.connected(fx);
  return chat;
}

std::string lastLine(const IrcChat& chat, uint32_t window) {
  const auto& lines = chat.windows()[window].lines;
  // An empty window gives an empty string instead of calling back() on an empty container.
  return lines.empty() ? "" : lines.back();
}

std::string sent(IrcChat& chat, const std::string& typed) {
  Fx fx;
  // A fresh Effects per call keeps send holding exactly the text of this one typed line, which the
  // exact string comparisons rely on.
  chat.input(typed, fx);
  return fx.send;
}

uint32_t joinChannel(IrcChat& chat, const std::string& name) {
  Fx fx;
  // A JOIN whose prefix is our own nick opens the channel window and makes it current, so
  // current() afterwards is that window's index (1 for the first channel).
  chat.serverLine(":me!u@h JOIN :" + name, fx);
  return chat.current();
}

TEST(IrcChatTest, ConnectingSendsTheUserAndNickLinesInOneWrite) {
  IrcChat chat;
  // The CR LF and the QUIT after it are cut from the nick, so only "alice" appears in both USER
  // and NICK and no third command reaches the login.
  chat.setNick("alice\r\nQUIT :x");
  Fx fx;
  chat.connected(fx);
  EXPECT_EQ(fx.send, "USER alice trellisuser server :Trellis User: 0 0 0 0 \r\nNICK alice\r\n");
  EXPECT_EQ(lastLine(chat, 0), "Connected");
}

TEST(IrcChatTest, TypedLinesSendTheDescribedCommands) {
  struct Row {
    const char* name;
    IrcOptions options;
    bool in_channel;
    std::string typed;
    std::string sent;
  };
  // Each row starts from a freshly connected chat. in_channel first joins #tnd4-music so that bare
  // text, /part, /mode and /me have a current channel. For example "/j  ##music" has its blanks
  // and both # marks stripped before the prefix is added, giving "join #tnd4-music".
  const Row rows[] = {
      {"join with the prefix", {}, false, "/join music", "join #tnd4-music\r\n"},
      {"j skips blanks and #", {}, false, "/j  ##music", "join #tnd4-music\r\n"},
      {"join without the prefix", {true, false}, false, "/JOIN music", "join #music\r\n"},
      {"part a named channel", {}, false, "/leave music", "part #tnd4-music\r\n"},
      {"part alone leaves the current channel", {}, true, "/part", "part #tnd4-music\r\n"},
      {"part alone without a channel sends nothing", {}, false, "/part", ""},
      {"msg", {}, false, "/msg bob hi there", "privmsg bob :hi there\r\n"},
      {"mode of a named channel", {}, false, "/mode #music +t", "mode #tnd4-music +t\r\n"},
      {"mode of the current channel", {}, true, "/mode +m", "mode #tnd4-music +m\r\n"},
      {"quote", {}, false, "/quote WHOIS bob", "WHOIS bob\r\n"},
      {"me", {}, true, "/me waves", "PRIVMSG #tnd4-music :\x01" "ACTION waves\x01\r\n"},
      {"other commands lose their slash", {}, false, "/whois bob", "whois bob\r\n"},
      {"plain text to the current window", {}, true, "hello", "PRIVMSG #tnd4-music :hello\r\n"},
      {"nick", {}, false, "/nick carol", "nick carol\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IrcChat chat = connectedChat(row.options);
    if (row.in_channel) joinChannel(chat, "#tnd4-music");
    EXPECT_EQ(sent(chat, row.typed), row.sent);
  }
}

TEST(IrcChatTest, NothingTypedCanInjectASecondLine) {
  IrcChat chat = connectedChat();
  joinChannel(chat, "#tnd4-music");
  // Each tail tries a different break: CR LF, a bare LF, and an embedded NUL. The NUL one is built
  // with an explicit length of 5, because a NUL would end a C string literal.
  const std::string tails[] = {"\r\nQUIT :bye", "\nQUIT", std::string("\0QUIT", 5)};
  for (const std::string& tail : tails) {
    // Whatever follows the break is dropped, so each send keeps only its first line with one CR LF
    // added.
    EXPECT_EQ(sent(chat, "hi" + tail), "PRIVMSG #tnd4-music :hi\r\n");
    EXPECT_EQ(sent(chat, "/quote PRIVMSG x :y" + tail), "PRIVMSG x :y\r\n");
    EXPECT_EQ(sent(chat, "/join music" + tail), "join #tnd4-music\r\n");
    EXPECT_EQ(sent(chat, "/nick bob" + tail), "nick bob\r\n");
  }
  // A nick or channel from the server cannot carry one into what is sent either.
  Fx fx;
  chat.serverLine("PING :abc", fx);
  EXPECT_EQ(fx.send, "PONG :abc\r\n");
  // A nick set directly is cut at its first line break too, so "x\ny" becomes "x".
  chat.setNick("x\ny");
  EXPECT_EQ(chat.nick(), "x");
}

TEST(IrcChatTest, TypedLinesAreCutAt511Characters) {
  IrcChat chat = connectedChat();
  joinChannel(chat, "#tnd4-music");
  // The 600 typed characters are cut to 511 before the PRIVMSG prefix and the CR LF are added, so
  // the limit applies to what was typed, not to the whole protocol line.
  EXPECT_EQ(sent(chat, std::string(600, 'a')), "PRIVMSG #tnd4-music :" + std::string(511, 'a') + "\r\n");
}

TEST(IrcChatTest, RefusedInputBeeps) {
  IrcChat offline;
  Fx fx;
  // A chat that never connected refuses any input: beep is set and nothing is sent.
  offline.input("hello", fx);
  EXPECT_TRUE(fx.beep);
  EXPECT_EQ(fx.send, "");
  IrcChat chat = connectedChat();
  Fx status;
  chat.input("hello", status);  // only the status window is current
  EXPECT_TRUE(status.beep);
  EXPECT_EQ(status.send, "");
}

TEST(IrcChatTest, ChannelListShowsOnlyPrefixedChannelsWithoutThePrefix) {
  IrcChat chat = connectedChat();
  Fx fx;
  // The welcome reply 001 is what triggers the LIST request when the list option is on.
  chat.serverLine(":srv 001 me :Welcome", fx);
  EXPECT_EQ(fx.send, "LIST\r\n");
  chat.serverLine(":srv 321 me Channel :Users Name", fx);
  // Only the 322 entry whose name carries the prefix is kept, stored with the prefix removed;
  // #other is dropped.
  chat.serverLine(":srv 322 me #tnd4-music 3 :songs", fx);
  chat.serverLine(":srv 322 me #other 5 :elsewhere", fx);
  chat.serverLine(":srv 323 me :End of LIST", fx);
  ASSERT_EQ(chat.channelList().size(), 1u);
  EXPECT_EQ(chat.channelList()[0].name, "#music");
  EXPECT_EQ(chat.channelList()[0].users, "3");
  EXPECT_EQ(chat.channelList()[0].topic, "songs");
  Fx join;
  // joinListed takes a whole list row as shown (channel, users, topic) and joins its first word
  // with the prefix put back.
  chat.joinListed("#music 3 songs", join);
  EXPECT_EQ(join.send, "join #tnd4-music\r\n");

  // With the first option off, the same welcome sends no LIST.
  IrcChat quiet = connectedChat({false, true});
  Fx none;
  quiet.serverLine(":srv 001 me :Welcome", none);
  EXPECT_EQ(none.send, "");
}

TEST(IrcChatTest, ServerLinesReachTheirWindows) {
  IrcChat chat = connectedChat();
  const uint32_t w = joinChannel(chat, "#tnd4-music");
  ASSERT_EQ(w, 1u);
  EXPECT_EQ(chat.room(), "#tnd4-music");
  struct Row {
    const char* line;
    uint32_t window;
    const char* shown;
  };
  // Known replies are formatted into the named channel's window. An unhandled numeric such as 372
  // is shown raw in the status window, and a mode change on our own nick also goes to status.
  const Row rows[] = {
      {":srv 332 me #tnd4-music :all songs", w, "*** Topic is 'all songs'"},
      {":bob!b@h JOIN #tnd4-music", w, "bob has joined"},
      {":bob!b@h PRIVMSG #tnd4-music :hi all", w, "<bob> hi all"},
      {":bob!b@h PRIVMSG #tnd4-music :\x01" "ACTION dances\x01", w, "* bob dances"},
      {":op!o@h MODE #tnd4-music +o bob", w, "*** op sets mode: +o bob"},
      {":me!u@h MODE me +i", 0, "*** me sets your mode: +i"},
      {":bob!b@h NICK :rob", w, "bob has changed name to rob"},
      {":op!o@h KICK #tnd4-music rob :spam", w, "rob has been kicked by op (spam)"},
      {":srv NOTICE me :*** Looking up your hostname", 0, "<srv> *** Looking up your hostname"},
      {":srv 372 me :- motd", 0, ":srv 372 me :- motd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Fx fx;
    chat.serverLine(row.line, fx);
    EXPECT_EQ(lastLine(chat, row.window), row.shown);
    // Each handled line also marks the window it wrote to in fx.windows.
    EXPECT_TRUE(fx.windows.count(row.window));
  }
  Fx kicked;
  // A KICK that names our own nick is worded as a message to us instead of in the third person.
  chat.serverLine(":op!o@h KICK #tnd4-music me :bye", kicked);
  EXPECT_EQ(lastLine(chat, w), "You have been kicked from #tnd4-music by op (bye)");
}

TEST(IrcChatTest, MembersFollowNamesJoinsPartsNicksAndQuits) {
  IrcChat chat = connectedChat();
  const uint32_t w = joinChannel(chat, "#tnd4-music");
  Fx fx;
  // Names replies add up until 366 ends them: the two 353 lines give @me, bob, carol in order,
  // with the @ kept on the name.
  chat.serverLine(":srv 353 me = #tnd4-music :@me bob", fx);
  chat.serverLine(":srv 353 me = #tnd4-music :carol", fx);
  chat.serverLine(":srv 366 me #tnd4-music :End of NAMES", fx);
  EXPECT_EQ(chat.windows()[w].members, (std::vector<std::string>{"@me", "bob", "carol"}));
  chat.serverLine(":dave!d@h JOIN :#tnd4-music", fx);
  chat.serverLine(":bob!b@h PART #tnd4-music", fx);
  EXPECT_EQ(lastLine(chat, w), "bob has parted");
  chat.serverLine(":carol!c@h NICK cathy", fx);
  chat.serverLine(":dave!d@h QUIT :gone home", fx);
  EXPECT_EQ(lastLine(chat, w), "dave has quit IRC: gone home");
  // Each event edited the list in place: dave was appended and then removed on QUIT, bob removed
  // on PART, and carol renamed where the name stood, leaving @me and cathy.
  EXPECT_EQ(chat.windows()[w].members, (std::vector<std::string>{"@me", "cathy"}));
  // A new names reply after the end of the last starts the list afresh.
  chat.serverLine(":srv 353 me = #tnd4-music :@me", fx);
  EXPECT_EQ(chat.windows()[w].members, (std::vector<std::string>{"@me"}));
  // Our own part closes the window; the status window becomes current.
  Fx part;
  // Our own PART marks the window closed instead of removing it, so w still indexes it, and it
  // sets room_changed.
  chat.serverLine(":me!u@h PART #tnd4-music", part);
  EXPECT_FALSE(chat.windows()[w].open);
  EXPECT_EQ(chat.current(), 0u);
  EXPECT_TRUE(part.room_changed);
}

TEST(IrcChatTest, PrivateMessagesOpenAWindowUntilTwentyExist) {
  IrcChat chat = connectedChat();
  Fx fx;
  // Nineteen senders fill windows 1 to 19, which with the status window makes twenty.
  for (int i = 1; i < 20; ++i) chat.serverLine(":p" + std::to_string(i) + "!x@h PRIVMSG me :hello", fx);
  for (uint32_t i = 1; i < 20; ++i) EXPECT_TRUE(chat.windows()[i].open);
  EXPECT_EQ(lastLine(chat, 19), "<p19> hello");
  // The twentieth sender gets no window: the refusal is shown in status and the message follows it
  // there, so it is not lost.
  chat.serverLine(":p20!x@h PRIVMSG me :one too many", fx);
  const auto& status = chat.windows()[0].lines;
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[status.size() - 2], "You are in too many channels for this client!");
  EXPECT_EQ(status.back(), "<p20> one too many");
  // A channel join is refused by the same limit.
  chat.serverLine(":me!u@h JOIN #tnd4-x", fx);
  EXPECT_EQ(lastLine(chat, 0), "You are in too many channels for this client!");
  // A sender that already has a window still reaches it after the limit is hit.
  chat.serverLine(":p3!x@h PRIVMSG me :again", fx);
  EXPECT_EQ(lastLine(chat, 3), "<p3> again");
}

TEST(IrcChatTest, OwnJoinOfAnOpenChannelSaysSo) {
  IrcChat chat = connectedChat();
  const uint32_t w = joinChannel(chat, "#tnd4-music");
  // A second own JOIN of an open channel opens no new window; the existing window says so instead.
  joinChannel(chat, "#tnd4-music");
  EXPECT_EQ(lastLine(chat, w), "You've joined this channel again!");
}

TEST(IrcChatTest, WindowsAndListsAreBounded) {
  IrcChat chat = connectedChat();
  const uint32_t w = joinChannel(chat, "#tnd4-music");
  Fx fx;
  // After kMaxWindowLines + 10 messages the oldest ten are dropped, so the first line left is
  // number 10.
  for (size_t i = 0; i < IrcChat::kMaxWindowLines + 10; ++i) {
    chat.serverLine(":bob!b@h PRIVMSG #tnd4-music :line " + std::to_string(i), fx);
  }
  const auto& lines = chat.windows()[w].lines;
  EXPECT_EQ(lines.size(), IrcChat::kMaxWindowLines);
  EXPECT_EQ(lines.front(), "<bob> line 10");
  // lines is a reference into the window, so it sees this new line. Its whole shown text, "<bob> "
  // included, is cut to kMaxLineChars.
  chat.serverLine(":bob!b@h PRIVMSG #tnd4-music :" + std::string(10000, 'x'), fx);
  EXPECT_EQ(lines.back().size(), IrcChat::kMaxLineChars);
  std::string names;
  for (size_t i = 0; i < IrcChat::kMaxMembers + 50; ++i) names += "n" + std::to_string(i) + " ";
  // A single 353 reply carrying kMaxMembers + 50 names leaves exactly kMaxMembers members.
  chat.serverLine(":srv 353 me = #tnd4-music :" + names, fx);
  EXPECT_EQ(chat.windows()[w].members.size(), IrcChat::kMaxMembers);
}

// Names from the server are cut like nicks; the list of a server that is gone goes with it;
// each slot counts the lines it showed past the scroll and past a close, so that a front end
// knows which lines it has sent.
TEST(IrcChatTest, MembersAreCutAndWhatAClosedConnectionHeldIsLetGo) {
  IrcChat chat = connectedChat();
  const uint32_t w = joinChannel(chat, "#tnd4-music");
  Fx fx;
  // The 5000-character name keeps its @ and is cut to kMaxNickChars, and the 3000-character joiner
  // is cut likewise. This gives three members: the cut name, bob and the joiner.
  chat.serverLine(":srv 353 me = #tnd4-music :@" + std::string(5000, 'n') + " bob", fx);
  chat.serverLine(":" + std::string(3000, 'j') + "!j@h JOIN :#tnd4-music", fx);
  for (const std::string& member : chat.windows()[w].members) EXPECT_LE(member.size(), IrcChat::kMaxNickChars);
  EXPECT_EQ(chat.windows()[w].members.size(), 3u);
  chat.serverLine(":srv 321 me Channel :Users Name", fx);
  // The topic of a list entry is capped at kMaxLineChars, like a window line.
  chat.serverLine(":srv 322 me #tnd4-jazz 3 :" + std::string(5000, 't'), fx);
  ASSERT_EQ(chat.channelList().size(), 1u);
  EXPECT_LE(chat.channelList()[0].topic.size(), IrcChat::kMaxLineChars);

  const uint64_t before = chat.linesShown(w);
  // linesShown keeps counting past the scroll limit: after kMaxWindowLines + 10 messages it has
  // grown by exactly that many, though the window holds fewer lines.
  for (size_t i = 0; i < IrcChat::kMaxWindowLines + 10; ++i) chat.serverLine(":bob!b@h PRIVMSG #tnd4-music :hi", fx);
  EXPECT_EQ(chat.linesShown(w), before + IrcChat::kMaxWindowLines + 10);
  const uint64_t shown = chat.linesShown(w);
  Fx closed;
  // closed releases the channel list down to its storage (capacity 0), clears the window's lines
  // and members, and sets list_changed.
  chat.closed("", closed);
  EXPECT_TRUE(closed.list_changed);
  EXPECT_TRUE(chat.channelList().empty());
  EXPECT_EQ(chat.channelList().capacity(), 0u);
  EXPECT_TRUE(chat.windows()[w].lines.empty());
  EXPECT_TRUE(chat.windows()[w].members.empty());
  // The slot's count goes on: a window that takes it later starts after the old lines.
  EXPECT_EQ(chat.linesShown(w), shown);
}

TEST(IrcChatTest, ClosingKeepsOnlyTheStatusWindow) {
  IrcChat chat = connectedChat();
  joinChannel(chat, "#tnd4-music");
  Fx fx;
  chat.serverLine(":bob!b@h PRIVMSG me :psst", fx);
  Fx closed;
  chat.closed("", closed);
  EXPECT_FALSE(chat.isConnected());
  // After a close every window but 0 is closed, and the status window says so and becomes current.
  for (uint32_t i = 1; i < IrcChat::kMaxWindows; ++i) EXPECT_FALSE(chat.windows()[i].open);
  EXPECT_EQ(lastLine(chat, 0), "Connection closed");
  EXPECT_EQ(chat.current(), 0u);
}

}  // namespace

TEST(IrcTextTest, ReceiveBufferSplitsLinesAndKeepsTheUnfinishedOne) {
  IrcLineBuffer buffer;
  std::vector<std::string> lines;
  // The 25 bytes are one full line plus the start of the next, which is held back.
  ASSERT_TRUE(buffer.append("PING :a\r\n:srv 001 me :Wel", 25, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"PING :a"}));
  lines.clear();
  // These bytes complete the held line. The empty line between two CR LF pairs yields nothing, and
  // a bare LF also ends a line, so "X" arrives.
  ASSERT_TRUE(buffer.append("come\r\n\r\nX\n", 10, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{":srv 001 me :Welcome", "X"}));
  EXPECT_EQ(buffer.pending(), 0u);
  const std::string endless(IrcLineBuffer::kMaxPending, 'z');
  lines.clear();
  // One byte short of kMaxPending unfinished bytes is still accepted. The byte that reaches the
  // limit makes append fail and discards the held bytes, leaving pending at 0.
  EXPECT_TRUE(buffer.append(endless.data(), endless.size() - 1, lines));
  EXPECT_FALSE(buffer.append("z", 1, lines));
  EXPECT_EQ(buffer.pending(), 0u);
}
