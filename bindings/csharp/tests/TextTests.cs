using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Threading;

namespace Korrin.Tests
{
    // The library's texts through the Library.Text event.
    internal static class TextTests
    {
        // Without a session KRN_Quit_S only delivers its text, on the calling thread.
        private static void SayQuit()
        {
            NativeMethods.KRN_Quit_S();
        }

        // A receive thread of an earlier test's session may still be saying
        // goodbye; these tests watch the texts they cause themselves.
        private static Action<string> QuitTextsOnly(Action<string> handler)
        {
            return text => { if (text == "KRN_Quit_S") handler(text); };
        }

        private static void WaitFor(Func<bool> condition)
        {
            var clock = Stopwatch.StartNew();
            while (!condition() && clock.Elapsed < TimeSpan.FromSeconds(10)) Thread.Sleep(5);
        }

        private static void Add(List<KeyValuePair<string, int>> texts)
        {
            Library.Text += text =>
            {
                lock (texts) texts.Add(new KeyValuePair<string, int>(text, Thread.CurrentThread.ManagedThreadId));
            };
        }

        [Test]
        private static void TextsArriveExactlyAsTheLibraryGivesThemAlsoFromItsOwnThread()
        {
            var texts = new List<KeyValuePair<string, int>>();
            Action<string> handler = text =>
            {
                lock (texts) texts.Add(new KeyValuePair<string, int>(text, Thread.CurrentThread.ManagedThreadId));
            };
            Library.Text += handler;
            try
            {
                // Only the event holds the handler; the collector must not take it.
                GC.Collect();
                GC.WaitForPendingFinalizers();
                var sim = SessionTests.StartSimulator();
                var session = Session.Start(sim.Address);
                sim.Dispose();  // the next exchanges fail: texts from the receive thread
                WaitFor(() => { lock (texts) return texts.Any(t => t.Key.StartsWith("send failed")); });
                session.Dispose();
                WaitFor(() => { lock (texts) return texts.Any(t => t.Key == "receive thread Quit!"); });
                int main = Thread.CurrentThread.ManagedThreadId;
                lock (texts)
                {
                    Assert.True(texts.Any(t => t.Key == "KRN_Quit_S" && t.Value == main), "KRN_Quit_S on this thread");
                    var sent = texts.Where(t => t.Key.StartsWith("send failed with error: ")).ToList();
                    Assert.True(sent.Count > 0 && sent.All(t => t.Key.EndsWith(", skip this transmit\n") && t.Value != main),
                        "send failed ... from the receive thread");
                    Assert.True(texts.Any(t => t.Key == "receive thread Quit!" && t.Value != main), "receive thread Quit!");
                }
            }
            finally
            {
                Library.Text -= handler;
            }
        }

        [Test]
        private static void RemovingTheHandlerStopsTheTexts()
        {
            var texts = new List<string>();
            Action<string> handler = QuitTextsOnly(t => { lock (texts) texts.Add(t); });
            Library.Text += handler;
            SayQuit();
            Library.Text -= handler;
            SayQuit();
            Assert.Sequence(new[] { "KRN_Quit_S" }, texts, "texts");
        }

        [Test]
        private static void ARemovalWaitsForTheHandlerStillRunningOnAnotherThread()
        {
            var entered = new ManualResetEvent(false);
            var release = new ManualResetEvent(false);
            var log = new List<string>();
            Action<string> slow = QuitTextsOnly(t =>
            {
                lock (log) log.Add("slow " + t);
                entered.Set();
                release.WaitOne(10000);
                lock (log) log.Add("slow left");
            });
            Action<string> next = QuitTextsOnly(t => { lock (log) log.Add("next " + t); });
            Library.Text += slow;
            var speaker = new Thread(SayQuit);
            speaker.Start();
            Assert.True(entered.WaitOne(10000), "slow handler entered");
            var replaced = new ManualResetEvent(false);
            var replacer = new Thread(() =>
            {
                Library.Text -= slow;
                Library.Text += next;
                replaced.Set();
            });
            replacer.Start();
            Assert.True(!replaced.WaitOne(300), "the removal waits while the old handler runs");
            release.Set();
            Assert.True(replaced.WaitOne(10000), "then it returns");
            lock (log) Assert.Sequence(new[] { "slow KRN_Quit_S", "slow left" }, log, "old handler left first");
            SayQuit();
            lock (log) Assert.Sequence(new[] { "slow KRN_Quit_S", "slow left", "next KRN_Quit_S" }, log, "new handler");
            Library.Text -= next;
            speaker.Join();
            replacer.Join();
        }

        [Test]
        private static void AHandlerMayRemoveItselfWithoutWaitingForItself()
        {
            var seen = new List<string>();
            Action<string> second = QuitTextsOnly(t => seen.Add("second " + t));
            Action<string> first = null;
            first = QuitTextsOnly(t =>
            {
                seen.Add("first " + t);
                Library.Text -= first;
                Library.Text += second;
            });
            Library.Text += first;
            var speaker = new Thread(SayQuit);
            speaker.Start();
            Assert.True(speaker.Join(10000), "no deadlock");
            SayQuit();
            Library.Text -= second;
            Assert.Sequence(new[] { "first KRN_Quit_S", "second KRN_Quit_S" }, seen, "texts");
        }

        [Test]
        private static void TwoThreadsThatEachChangeTheHandlersFromInsideOneDoNotWaitForEachOther()
        {
            var bothInside = new Barrier(2);
            var after = new List<string>();
            Action<string> later = QuitTextsOnly(t => { lock (after) after.Add(t); });
            Action<string> changing = null;
            changing = QuitTextsOnly(t =>
            {
                bothInside.SignalAndWait(10000);
                Library.Text -= changing;
                lock (after)
                {
                    if (after.Count == 0) after.Add("changed");
                }
            });
            Library.Text += changing;
            var speakers = new[] { new Thread(SayQuit), new Thread(SayQuit) };
            foreach (var speaker in speakers) speaker.Start();
            foreach (var speaker in speakers) Assert.True(speaker.Join(10000), "no deadlock");
            Library.Text += later;
            SayQuit();
            Library.Text -= later;
            Assert.Sequence(new[] { "changed", "KRN_Quit_S" }, after, "texts");
        }

        [Test]
        private static void AThrowingHandlerDoesNotStopTheOthersOrLaterTexts()
        {
            var seen = new List<string>();
            Action<string> throwing = QuitTextsOnly(t => { throw new InvalidOperationException("handler fault"); });
            Action<string> quiet = QuitTextsOnly(t => { lock (seen) seen.Add(t); });
            var listener = new StringTraceListener();
            Trace.Listeners.Add(listener);
            Library.Text += throwing;
            Library.Text += quiet;
            SayQuit();
            Library.Text -= throwing;
            SayQuit();
            Library.Text -= quiet;
            Trace.Listeners.Remove(listener);
            Assert.Sequence(new[] { "KRN_Quit_S", "KRN_Quit_S" }, seen, "the other handler's texts");
            Assert.True(listener.Text.Contains("handler fault"), "reported: " + listener.Text);
        }

        private sealed class StringTraceListener : TraceListener
        {
            private readonly System.Text.StringBuilder text = new System.Text.StringBuilder();
            public string Text { get { lock (text) return text.ToString(); } }
            public override void Write(string message) { lock (text) text.Append(message); }
            public override void WriteLine(string message) { lock (text) text.AppendLine(message); }
        }
    }
}
