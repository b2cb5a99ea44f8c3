#!/usr/bin/env python3
"""Checks the files in deploy/ that can be checked without a cluster or a
container engine: the Kubernetes Jobs parse and hold the fields a sharded
run depends on, the Slurm script is valid bash and, run as three array
tasks with the built binary, splits a small tree into three disjoint
outputs that together hold what one run writes; the Dockerfile has its two
stages.

    check_deploy.py <source dir> <corvel binary>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

SOURCE = ""
CORVEL = ""


def container(job):
    containers = job["spec"]["template"]["spec"]["containers"]
    assert len(containers) == 1, "one container per pod"
    return containers[0]


def env_of(c):
    return {e["name"]: e for e in c.get("env", [])}


class KubernetesJobs(unittest.TestCase):
    def jobs(self):
        folder = os.path.join(SOURCE, "deploy", "kubernetes")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".yaml"))
        self.assertTrue(names)
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                docs = [d for d in yaml.safe_load_all(f) if d]
            jobs = [d for d in docs if d.get("kind") == "Job"]
            self.assertEqual(len(jobs), 1, name)
            yield name, jobs[0]

    def test_every_job_is_an_indexed_job_with_one_share_per_pod(self):
        for name, job in self.jobs():
            with self.subTest(job=name):
                spec = job["spec"]
                self.assertEqual(job["apiVersion"], "batch/v1")
                self.assertEqual(spec["completionMode"], "Indexed")
                n = spec["completions"]
                self.assertIsInstance(n, int)
                self.assertGreaterEqual(n, 1)
                # Every share at once; fewer would still finish, but the
                # job would take as long as several shares.
                self.assertEqual(spec["parallelism"], n)
                c = container(job)
                args = [str(a) for a in c["args"]]
                self.assertIn("--shard", args)
                self.assertEqual(args[args.index("--shard") + 1], "auto")
                # The pod is not told the number of completions.
                count = env_of(c).get("CORVEL_SHARD_COUNT", {}).get("value")
                if "--shard-count" in args:
                    count = args[args.index("--shard-count") + 1]
                self.assertEqual(count, str(n))
                # A restarted pod carries on instead of starting over.
                self.assertIn("--resume", args)
                self.assertEqual(spec["template"]["spec"]["restartPolicy"], "OnFailure")

    def test_input_is_mounted_read_only(self):
        for name, job in self.jobs():
            with self.subTest(job=name):
                c = container(job)
                input_dir = c["args"][0]
                mounts = [m for m in c["volumeMounts"] if m["mountPath"] == input_dir]
                self.assertEqual(len(mounts), 1)
                self.assertTrue(mounts[0].get("readOnly"))
                volumes = {v["name"]: v for v in job["spec"]["template"]["spec"]["volumes"]}
                claim = volumes[mounts[0]["name"]].get("persistentVolumeClaim")
                if claim is not None:
                    self.assertTrue(claim.get("readOnly"))

    def test_credentials_come_from_a_secret_never_the_command_line(self):
        indexing = 0
        for name, job in self.jobs():
            with self.subTest(job=name):
                c = container(job)
                for arg in c["args"]:
                    self.assertFalse(str(arg).startswith("--elastic-url"), arg)
                    self.assertNotRegex(str(arg), r"://[^/]*@", "credentials in an argument")
                env = env_of(c)
                if "ELASTIC_URL" in env:
                    indexing += 1
                    ref = env["ELASTIC_URL"]["valueFrom"]["secretKeyRef"]
                    self.assertTrue(ref["name"])
                    self.assertTrue(ref["key"])
                    self.assertNotIn("value", env["ELASTIC_URL"])
                    self.assertIn("--no-local-output", c["args"])
        self.assertEqual(indexing, 1, "one job indexes into Elasticsearch")

    def test_local_output_goes_to_a_folder_per_pod(self):
        local = 0
        for name, job in self.jobs():
            c = container(job)
            if "--no-local-output" in c["args"]:
                continue
            local += 1
            with self.subTest(job=name):
                output = str(c["args"][1])
                var = re.search(r"\$\((\w+)\)", output)
                self.assertIsNotNone(var, "the output path names the pod's index")
                source = env_of(c)[var.group(1)]["valueFrom"]["fieldRef"]["fieldPath"]
                self.assertEqual(
                    source, "metadata.annotations['batch.kubernetes.io/job-completion-index']"
                )
        self.assertEqual(local, 1, "one job writes item folders")


def manifest_ids(out):
    with open(os.path.join(out, "hierarchy.manifest.jsonl"), encoding="utf-8") as f:
        return sorted(json.loads(line)["id"] for line in f if line.strip())


class SlurmScript(unittest.TestCase):
    script = ""

    @classmethod
    def setUpClass(cls):
        cls.script = os.path.join(SOURCE, "deploy", "slurm", "corvel-array.sbatch")

    def test_parses_as_bash(self):
        subprocess.run(["bash", "-n", self.script], check=True)
        with open(self.script, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("#!/bin/bash\n"))
        self.assertIn("--shard auto", text)

    def test_three_array_tasks_together_read_the_tree_once(self):
        tmp = tempfile.mkdtemp(prefix="corvel-slurm-")
        try:
            tree = os.path.join(tmp, "in")
            os.makedirs(os.path.join(tree, "sub"))
            shutil.copy(os.path.join(SOURCE, "sample", "memo.docx"), tree)
            for i in range(6):
                name = os.path.join(tree, "sub" if i % 2 else "", f"note{i}.docx")
                shutil.copy(os.path.join(SOURCE, "sample", "memo.docx"), name)
            base = {k: v for k, v in os.environ.items() if not k.startswith(("SLURM_", "ELASTIC_"))}
            base["CORVEL"] = CORVEL
            whole = subprocess.run(
                [CORVEL, tree, os.path.join(tmp, "whole")], env=base, capture_output=True
            )
            self.assertEqual(whole.returncode, 0, whole.stderr)
            ids = []
            for task in (1, 2, 3):
                env = dict(base, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_MIN="1",
                           SLURM_ARRAY_TASK_MAX="3", SLURM_ARRAY_TASK_COUNT="3")
                r = subprocess.run(["bash", self.script, tree, os.path.join(tmp, "shards")],
                                   env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stderr.startswith(f"Shard {task}/3 from Slurm array"), r.stderr)
                shard_ids = manifest_ids(os.path.join(tmp, "shards", f"shard-{task}"))
                self.assertTrue(shard_ids, f"task {task} read nothing")
                ids += shard_ids
            self.assertEqual(sorted(ids), manifest_ids(os.path.join(tmp, "whole")))
            # Not a job array: a clear stop, nothing run.
            r = subprocess.run(["bash", self.script, tree, os.path.join(tmp, "none")], env=base,
                               capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("submit as a job array", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "none")))
        finally:
            shutil.rmtree(tmp)


class Dockerfile(unittest.TestCase):
    def test_a_build_stage_and_a_slim_runtime_stage(self):
        with open(os.path.join(SOURCE, "deploy", "Dockerfile"), encoding="utf-8") as f:
            text = f.read()
        stages = re.findall(r"^FROM\s+(\S+)(?:\s+AS\s+(\S+))?", text, re.M)
        self.assertEqual([s[0].split(":")[0] for s in stages], ["debian", "debian"])
        self.assertTrue(stages[1][0].endswith("-slim"))
        build, runtime = re.split(r"^FROM .*$", text, flags=re.M)[1:]
        self.assertIn("scripts/install-deps.sh", build)
        self.assertIn("cmake", build)
        for package in ("tesseract-ocr", "poppler-utils", "libcurl4", "ca-certificates"):
            self.assertIn(package, runtime)
        self.assertIn("COPY --from=build /build/corvel", runtime)
        self.assertRegex(runtime, r"(?m)^USER (?!0|root)")
        self.assertNotIn("install-deps.sh", runtime)


if __name__ == "__main__":
    SOURCE, CORVEL = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
