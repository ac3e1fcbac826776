using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

namespace Korrin
{
    // Finds and loads the native library on the first call, from the first of
    // the places Python's binding also looks:
    //   1. the file that KORRIN_LIBRARY names (only there, when it is set:
    //      a library found elsewhere instead would hide the mistake);
    //   2. beside this assembly;
    //   3. runtimes/<rid>/native/ beside it (win-x64, linux-x64: the layout
    //      of a NuGet package and of .NET's publish output);
    //   4. the runtime's own search for "Korrin_Simulator" (the application's
    //      folder, PATH or LD_LIBRARY_PATH, Unity's plugin folders).
    // When none has it, DllNotFoundException says what was tried and why
    // each failed, rather than the runtime's bare "Korrin_Simulator".
    internal static class LibraryLoader
    {
        internal const string LibraryEnv = "KORRIN_LIBRARY";
        private const string LibraryName = "Korrin_Simulator";

        private static readonly object Gate = new object();
        private static Api loaded;

        // Where the library in use came from, as the error text would say it.
        internal static string LoadedFrom { get; private set; }

        internal static Api Functions
        {
            get
            {
                Api api = Volatile.Read(ref loaded);
                if (api != null) return api;
                lock (Gate)
                {
                    // A failure is not kept: a later call tries again, after
                    // the application may have put the library in place.
                    if (loaded == null) Volatile.Write(ref loaded, Load());
                    return loaded;
                }
            }
        }

        private static bool OnWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        internal static string FileName
        {
            get { return OnWindows ? "Korrin_Simulator.dll" : "libKorrin_Simulator.so"; }
        }

        internal static string RuntimeIdentifier
        {
            get { return (OnWindows ? "win-" : "linux-") + (IntPtr.Size == 8 ? "x64" : "x86"); }
        }

        private static Api Load()
        {
            var tried = new List<string>();
            string explicitPath = Environment.GetEnvironmentVariable(LibraryEnv);
            var candidates = new List<KeyValuePair<string, string>>();
            if (!string.IsNullOrEmpty(explicitPath))
            {
                candidates.Add(new KeyValuePair<string, string>(LibraryEnv + "=" + explicitPath, explicitPath));
            }
            else
            {
                // Empty for an assembly loaded from bytes: then only the
                // runtime's own search is left.
                string here = Path.GetDirectoryName(typeof(LibraryLoader).Assembly.Location);
                if (!string.IsNullOrEmpty(here))
                {
                    candidates.Add(new KeyValuePair<string, string>("beside the assembly", Path.Combine(here, FileName)));
                    candidates.Add(new KeyValuePair<string, string>("runtimes/" + RuntimeIdentifier + "/native beside the assembly",
                        Path.Combine(Path.Combine(Path.Combine(Path.Combine(here, "runtimes"), RuntimeIdentifier), "native"), FileName)));
                }
            }
            foreach (KeyValuePair<string, string> candidate in candidates)
            {
                string path = Path.GetFullPath(candidate.Value);
                if (!File.Exists(path))
                {
                    tried.Add(string.Format("{0} ({1}): no such file", candidate.Key, path));
                    continue;
                }
                string why;
                IntPtr handle = OnWindows ? Windows.Open(path, out why) : Posix.Open(path, out why);
                if (handle == IntPtr.Zero)
                {
                    tried.Add(string.Format("{0} ({1}): {2}", candidate.Key, path, why));
                    continue;
                }
                Api api = Api.FromLibrary(handle, path);
                LoadedFrom = candidate.Key + " (" + path + ")";
                return api;
            }
            if (string.IsNullOrEmpty(explicitPath))
            {
                try
                {
                    // Harmless without a session: it answers 0.
                    ByName.KRN_IsDeviceConnected_S(0);
                    LoadedFrom = "the runtime's search for " + LibraryName;
                    return Api.FromRuntimeSearch();
                }
                catch (DllNotFoundException e)
                {
                    tried.Add(string.Format("the runtime's search for {0}: {1}", LibraryName, e.Message));
                }
            }
            throw new DllNotFoundException(string.Format(
                "Korrin: can't load {0}; set {1} to its path or put it beside {2}. Tried: {3}", FileName, LibraryEnv,
                typeof(LibraryLoader).Assembly.GetName().Name + ".dll", string.Join("; ", tried.ToArray())));
        }

        // The twelve functions, as delegates of the library's signatures.
        internal sealed class Api
        {
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate void SetPrintCallbackFn(NativeMethods.PrintCallback callback);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate int InitFn(int mode, byte[] address);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate void QuitFn();
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate void PoseFn(int originModel, [In, Out] PoseRecord[] poseArray, uint poseCount);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate byte InputFn(int deviceType, int inputId);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate AxisValue AxisFn(int deviceType, int inputId);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate byte DeviceByteFn(int deviceType);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate int DeviceIntFn(int deviceType);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate float DeviceFloatFn(int deviceType);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate uint ParametersFn(int deviceType, byte[] key, [Out] byte[] buffer, uint bufferSize);
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
            internal delegate byte PollFn(out EventRecord record);

            internal SetPrintCallbackFn SetPrintCallback;
            internal InitFn KRN_Init_S;
            internal QuitFn KRN_Quit_S;
            internal PoseFn KRN_GetSyncPose_S;
            internal InputFn KRN_GetInputButtonState_S;
            internal InputFn KRN_GetInputTouchState_S;
            internal AxisFn KRN_GetInputAnalogAxis_S;
            internal DeviceByteFn KRN_IsDeviceConnected_S;
            internal DeviceIntFn KRN_GetDegreeOfFreedom_S;
            internal DeviceFloatFn KRN_GetDeviceBatteryPercentage_S;
            internal ParametersFn KRN_GetParameters_S;
            internal PollFn KRN_PollEventQueue_S;

            // A library loaded by path is never unloaded: the callback and
            // the receive thread may still be in it at any time.
            internal static Api FromLibrary(IntPtr handle, string path)
            {
                Func<string, Type, Delegate> bind = (name, type) =>
                {
                    IntPtr address = OnWindows ? Windows.Symbol(handle, name) : Posix.Symbol(handle, name);
                    if (address == IntPtr.Zero)
                        throw new EntryPointNotFoundException(string.Format("Korrin: {0} has no function {1}", path, name));
                    return Marshal.GetDelegateForFunctionPointer(address, type);
                };
                return new Api
                {
                    SetPrintCallback = (SetPrintCallbackFn)bind("SetPrintCallback", typeof(SetPrintCallbackFn)),
                    KRN_Init_S = (InitFn)bind("KRN_Init_S", typeof(InitFn)),
                    KRN_Quit_S = (QuitFn)bind("KRN_Quit_S", typeof(QuitFn)),
                    KRN_GetSyncPose_S = (PoseFn)bind("KRN_GetSyncPose_S", typeof(PoseFn)),
                    KRN_GetInputButtonState_S = (InputFn)bind("KRN_GetInputButtonState_S", typeof(InputFn)),
                    KRN_GetInputTouchState_S = (InputFn)bind("KRN_GetInputTouchState_S", typeof(InputFn)),
                    KRN_GetInputAnalogAxis_S = (AxisFn)bind("KRN_GetInputAnalogAxis_S", typeof(AxisFn)),
                    KRN_IsDeviceConnected_S = (DeviceByteFn)bind("KRN_IsDeviceConnected_S", typeof(DeviceByteFn)),
                    KRN_GetDegreeOfFreedom_S = (DeviceIntFn)bind("KRN_GetDegreeOfFreedom_S", typeof(DeviceIntFn)),
                    KRN_GetDeviceBatteryPercentage_S =
                        (DeviceFloatFn)bind("KRN_GetDeviceBatteryPercentage_S", typeof(DeviceFloatFn)),
                    KRN_GetParameters_S = (ParametersFn)bind("KRN_GetParameters_S", typeof(ParametersFn)),
                    KRN_PollEventQueue_S = (PollFn)bind("KRN_PollEventQueue_S", typeof(PollFn)),
                };
            }

            internal static Api FromRuntimeSearch()
            {
                return new Api
                {
                    SetPrintCallback = Korrin.LibraryLoader.ByName.SetPrintCallback,
                    KRN_Init_S = Korrin.LibraryLoader.ByName.KRN_Init_S,
                    KRN_Quit_S = Korrin.LibraryLoader.ByName.KRN_Quit_S,
                    KRN_GetSyncPose_S = Korrin.LibraryLoader.ByName.KRN_GetSyncPose_S,
                    KRN_GetInputButtonState_S = Korrin.LibraryLoader.ByName.KRN_GetInputButtonState_S,
                    KRN_GetInputTouchState_S = Korrin.LibraryLoader.ByName.KRN_GetInputTouchState_S,
                    KRN_GetInputAnalogAxis_S = Korrin.LibraryLoader.ByName.KRN_GetInputAnalogAxis_S,
                    KRN_IsDeviceConnected_S = Korrin.LibraryLoader.ByName.KRN_IsDeviceConnected_S,
                    KRN_GetDegreeOfFreedom_S = Korrin.LibraryLoader.ByName.KRN_GetDegreeOfFreedom_S,
                    KRN_GetDeviceBatteryPercentage_S = Korrin.LibraryLoader.ByName.KRN_GetDeviceBatteryPercentage_S,
                    KRN_GetParameters_S = Korrin.LibraryLoader.ByName.KRN_GetParameters_S,
                    KRN_PollEventQueue_S = Korrin.LibraryLoader.ByName.KRN_PollEventQueue_S,
                };
            }
        }

        // The runtime's own search: Korrin_Simulator.dll on Windows; on Linux,
        // .NET and Mono also try libKorrin_Simulator.so under this name.
        private static class ByName
        {
            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void SetPrintCallback(NativeMethods.PrintCallback callback);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern int KRN_Init_S(int mode, byte[] address);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void KRN_Quit_S();

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void KRN_GetSyncPose_S(int originModel, [In, Out] PoseRecord[] poseArray, uint poseCount);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern byte KRN_GetInputButtonState_S(int deviceType, int inputId);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern byte KRN_GetInputTouchState_S(int deviceType, int inputId);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern AxisValue KRN_GetInputAnalogAxis_S(int deviceType, int inputId);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern byte KRN_IsDeviceConnected_S(int deviceType);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern int KRN_GetDegreeOfFreedom_S(int deviceType);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern float KRN_GetDeviceBatteryPercentage_S(int deviceType);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern uint KRN_GetParameters_S(int deviceType, byte[] key, [Out] byte[] buffer, uint bufferSize);

            [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
            internal static extern byte KRN_PollEventQueue_S(out EventRecord record);
        }

        private static class Windows
        {
            [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
            private static extern IntPtr LoadLibraryW(string path);

            [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
            private static extern IntPtr GetProcAddress(IntPtr module, string name);

            internal static IntPtr Open(string path, out string why)
            {
                IntPtr handle = LoadLibraryW(path);
                why = handle == IntPtr.Zero ? "Windows error " + Marshal.GetLastWin32Error() : null;
                return handle;
            }

            internal static IntPtr Symbol(IntPtr handle, string name)
            {
                return GetProcAddress(handle, name);
            }
        }

        private static class Posix
        {
            private const int RtldNow = 2;

            [DllImport("libdl.so.2")]
            private static extern IntPtr dlopen(string path, int flags);

            [DllImport("libdl.so.2")]
            private static extern IntPtr dlsym(IntPtr handle, string name);

            [DllImport("libdl.so.2")]
            private static extern IntPtr dlerror();

            internal static IntPtr Open(string path, out string why)
            {
                dlerror();
                IntPtr handle = dlopen(path, RtldNow);
                why = handle == IntPtr.Zero ? Marshal.PtrToStringAnsi(dlerror()) ?? "dlopen failed" : null;
                return handle;
            }

            internal static IntPtr Symbol(IntPtr handle, string name)
            {
                return dlsym(handle, name);
            }
        }
    }
}
