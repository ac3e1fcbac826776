using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;

namespace Korrin.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class TestAttribute : Attribute
    {
    }

    internal sealed class AssertionFailed : Exception
    {
        public AssertionFailed(string message) : base(message)
        {
        }
    }

    internal static class Assert
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new AssertionFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new AssertionFailed(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }

        public static void Sequence<T>(IEnumerable<T> expected, IEnumerable<T> actual, string what)
        {
            if (!expected.SequenceEqual(actual))
                throw new AssertionFailed(string.Format("{0}: expected [{1}], got [{2}]", what, string.Join(", ", expected),
                    string.Join(", ", actual)));
        }

        public static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try
            {
                action();
            }
            catch (TException e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new AssertionFailed(string.Format("{0}: expected {1}, got {2}", what, typeof(TException).Name, e));
            }
            throw new AssertionFailed(string.Format("{0}: expected {1}, nothing thrown", what, typeof(TException).Name));
        }
    }

    // Runs every [Test] method of the test classes, each by itself, and
    // ends with a line "N passed, N failed"; the exit status is 1 when any
    // failed. Arguments: --header FILE --scenario FILE --devicesim PROGRAM
    // [--filter TEXT].
    internal static class Runner
    {
        public static string Header, Scenario, DeviceSimProgram;

        private static int Main(string[] args)
        {
            // A child process of LoadingTests: load the library and say where from.
            if (args.Length == 1 && args[0] == "--probe-loading") return LoadingTests.Probe();
            string filter = null;
            for (int i = 0; i + 1 < args.Length; i += 2)
            {
                switch (args[i])
                {
                    case "--header": Header = args[i + 1]; break;
                    case "--scenario": Scenario = args[i + 1]; break;
                    case "--devicesim": DeviceSimProgram = args[i + 1]; break;
                    case "--filter": filter = args[i + 1]; break;
                    default:
                        Console.Error.WriteLine("unknown argument " + args[i]);
                        return 2;
                }
            }
            if (Header == null || Scenario == null || DeviceSimProgram == null)
            {
                Console.Error.WriteLine("usage: Korrin.Tests.exe --header FILE --scenario FILE --devicesim PROGRAM [--filter TEXT]");
                return 2;
            }
            int passed = 0, failed = 0;
            var tests = typeof(Runner).Assembly.GetTypes()
                .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic))
                .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0)
                .OrderBy(m => m.DeclaringType.Name + "." + m.Name);
            foreach (var test in tests)
            {
                string name = test.DeclaringType.Name + "." + test.Name;
                if (filter != null && !name.Contains(filter)) continue;
                try
                {
                    test.Invoke(null, null);
                    ++passed;
                    Console.WriteLine("ok    " + name);
                }
                catch (TargetInvocationException e)
                {
                    ++failed;
                    var inner = e.InnerException;
                    Console.WriteLine("FAIL  " + name + ": " + (inner is AssertionFailed ? inner.Message : inner.ToString()));
                }
            }
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
