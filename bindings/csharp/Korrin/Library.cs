using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;

namespace Korrin
{
    // Unity's IL2CPP compiles a function that native code calls back only
    // when it carries an attribute of this name (from whatever namespace).
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type)
        {
        }
    }

    /// <summary>What concerns the whole library rather than one session: its texts.</summary>
    public static class Library
    {
        // The one callback the library ever gets. A static field keeps the
        // delegate, and the native entry point made for it, alive for the
        // life of the application domain, so the library never holds a
        // pointer to a collected delegate.
        private static readonly NativeMethods.PrintCallback Thunk = Deliver;

        private static readonly object Gate = new object();
        private static Action<string> handlers;
        private static long generation;
        // (managed thread, generation) of each handler call in progress.
        private static readonly List<KeyValuePair<int, long>> calls = new List<KeyValuePair<int, long>>();
        private static int hooked;
        // Serialises the calls of SetPrintCallback; never taken inside a handler.
        private static readonly object InstallGate = new object();
        private static bool installed;

        /// <summary>
        /// The library's diagnostic texts, on the thread that produced them (often the library's own).
        /// Once an add or remove made outside any handler has returned, a handler it removed is no
        /// longer running and won't be called again; made from inside a handler, the change takes
        /// effect at once without waiting for any handler. An exception a handler throws is written to
        /// <see cref="Trace"/> and goes no further (it must not unwind into the library); the other
        /// handlers still get the text.
        /// </summary>
        public static event Action<string> Text
        {
            add { Change(value, true); }
            remove { Change(value, false); }
        }

        [MonoPInvokeCallback(typeof(NativeMethods.PrintCallback))]
        private static void Deliver(IntPtr text)
        {
            Action<string> current;
            KeyValuePair<int, long> call;
            lock (Gate)
            {
                current = handlers;
                if (current == null) return;
                call = new KeyValuePair<int, long>(Thread.CurrentThread.ManagedThreadId, generation);
                calls.Add(call);
            }
            try
            {
                var message = Marshal.PtrToStringAnsi(text) ?? "";
                // Each handler by itself, so that one that throws costs the others nothing.
                foreach (Action<string> one in current.GetInvocationList())
                {
                    try
                    {
                        one(message);
                    }
                    catch (Exception e)
                    {
                        Trace.TraceError("Korrin: a Library.Text handler threw: {0}", e);
                    }
                }
            }
            finally
            {
                lock (Gate)
                {
                    calls.Remove(call);
                    Monitor.PulseAll(Gate);
                }
            }
        }

        private static void Change(Action<string> handler, bool add)
        {
            if (handler == null) return;
            RecordLayout.Check();
            HookUnload();
            int me = Thread.CurrentThread.ManagedThreadId;
            long mine;
            lock (Gate)
            {
                handlers = add ? handlers + handler : handlers - handler;
                mine = ++generation;
                // From inside a handler nothing waits and the library is not
                // called: two threads that each change the handlers from
                // inside one would otherwise wait for each other (here, or in
                // SetPrintCallback, which waits for every other thread's text
                // in progress). The callback is in place there, since it is
                // running; one no longer wanted stays until the next change
                // outside a handler, and drops the texts meanwhile.
                if (calls.Exists(c => c.Key == me)) return;
            }
            Install();
            lock (Gate)
            {
                while (calls.Exists(c => c.Value < mine)) Monitor.Wait(Gate);
            }
        }

        // Gives the library the callback while there are handlers and takes
        // it away while there are none. Not under Gate: SetPrintCallback may
        // wait for a text in progress, whose handler may want Gate. The
        // handlers may change meanwhile, so look again after each call.
        private static void Install()
        {
            lock (InstallGate)
            {
                while (true)
                {
                    long seen;
                    bool wanted;
                    lock (Gate)
                    {
                        seen = generation;
                        wanted = handlers != null;
                    }
                    if (wanted != installed)
                    {
                        NativeMethods.SetPrintCallback(wanted ? Thunk : null);
                        installed = wanted;
                    }
                    lock (Gate)
                    {
                        if (generation == seen) return;
                    }
                }
            }
        }

        // The library outlives this application domain (Unity reloads its
        // domain in the editor, keeping native libraries loaded): end the
        // session and take the callback back before the domain goes.
        internal static void HookUnload()
        {
            if (Interlocked.Exchange(ref hooked, 1) != 0) return;
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => Shutdown();
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => Shutdown();
        }

        private static void Shutdown()
        {
            Session.EndOpen();
            lock (Gate)
            {
                handlers = null;
                ++generation;
            }
            Install();
        }
    }
}
