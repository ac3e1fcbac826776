using System;
using System.Diagnostics;
using System.IO;

namespace Korrin.Tests
{
    // Where the binding finds the native library: each case copies the
    // binding and this runner into a folder of its own, lays the library out
    // (or not) and runs the runner's probe in a child process whose
    // environment has neither KORRIN_LIBRARY nor LD_LIBRARY_PATH unless the
    // case sets them.
    internal static class LoadingTests
    {
        internal static int Probe()
        {
            try
            {
                NativeMethods.KRN_IsDeviceConnected_S(1);
                Console.WriteLine("loaded from " + LibraryLoader.LoadedFrom);
                return 0;
            }
            catch (DllNotFoundException e)
            {
                Console.WriteLine("refused: " + e.Message);
                return 3;
            }
        }

        private static string Library
        {
            get { return Environment.GetEnvironmentVariable(LibraryLoader.LibraryEnv); }
        }

        // Runs the probe from a fresh folder; `lay` puts files into it.
        private static string Run(Action<string> lay, string explicitLibrary, out int status)
        {
            string folder = Path.Combine(Path.GetTempPath(), "korrin-loading-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
            try
            {
                string runner = typeof(LoadingTests).Assembly.Location;
                string binding = typeof(Session).Assembly.Location;
                File.Copy(runner, Path.Combine(folder, Path.GetFileName(runner)));
                File.Copy(binding, Path.Combine(folder, Path.GetFileName(binding)));
                lay(folder);
                var info = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                    "\"" + Path.Combine(folder, Path.GetFileName(runner)) + "\" --probe-loading")
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                    WorkingDirectory = folder,
                };
                info.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                info.EnvironmentVariables.Remove(LibraryLoader.LibraryEnv);
                if (explicitLibrary != null) info.EnvironmentVariables[LibraryLoader.LibraryEnv] = explicitLibrary;
                using (Process child = Process.Start(info))
                {
                    string output = child.StandardOutput.ReadToEnd();
                    if (!child.WaitForExit(60000)) throw new AssertionFailed("the probe did not end");
                    status = child.ExitCode;
                    return output.Trim();
                }
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        private static void Expect(string output, int status, int wantStatus, string[] wanted, string what)
        {
            Assert.Equal(wantStatus, status, what + ": exit status (" + output + ")");
            foreach (string piece in wanted)
                Assert.True(output.Contains(piece), what + ": \"" + piece + "\" not in: " + output);
        }

        [Test]
        private static void TheLibraryIsFoundBesideTheAssemblyUnderRuntimesAndByItsVariable()
        {
            Assert.True(!string.IsNullOrEmpty(Library) && File.Exists(Library), "KORRIN_LIBRARY names the built library");
            string file = LibraryLoader.FileName;
            string native = Path.Combine("runtimes", LibraryLoader.RuntimeIdentifier, "native");
            int status;
            string output = Run(folder => File.Copy(Library, Path.Combine(folder, file)), null, out status);
            Expect(output, status, 0, new[] { "loaded from beside the assembly" }, "beside");
            output = Run(folder =>
            {
                Directory.CreateDirectory(Path.Combine(folder, native));
                File.Copy(Library, Path.Combine(Path.Combine(folder, native), file));
            }, null, out status);
            Expect(output, status, 0, new[] { "loaded from runtimes/" + LibraryLoader.RuntimeIdentifier + "/native" }, "runtimes");
            // The variable wins over a copy beside the assembly.
            output = Run(folder => File.Copy(Library, Path.Combine(folder, file)), Library, out status);
            Expect(output, status, 0, new[] { "loaded from KORRIN_LIBRARY=" + Library }, "variable");
        }

        [Test]
        private static void WhereNothingIsFoundTheErrorSaysWhatWasTried()
        {
            int status;
            string output = Run(folder => { }, null, out status);
            Expect(output, status, 3, new[]
            {
                "can't load " + LibraryLoader.FileName, "set KORRIN_LIBRARY", "beside the assembly (", "no such file",
                "runtimes/" + LibraryLoader.RuntimeIdentifier + "/native beside the assembly (", "the runtime's search for Korrin_Simulator",
            }, "nothing there");
            // A variable that names nothing is all that is tried.
            output = Run(folder => File.Copy(Library, Path.Combine(folder, LibraryLoader.FileName)), "/nonexistent/libKorrin_Simulator.so",
                out status);
            Expect(output, status, 3, new[] { "KORRIN_LIBRARY=/nonexistent/libKorrin_Simulator.so (/nonexistent/libKorrin_Simulator.so): no such file" },
                "a variable naming nothing");
            Assert.True(!output.Contains("beside the assembly"), "nothing else tried: " + output);
            // A file that is no library: the loader's own words.
            output = Run(folder => File.WriteAllText(Path.Combine(folder, LibraryLoader.FileName), new string('x', 200)), null, out status);
            Expect(output, status, 3, new[] { "beside the assembly (", "invalid ELF header" }, "not a library");
        }
    }
}
